// One session of the reference tunnel server, after the upgrade: the client's
// frames are read and answered, each open stream gets an upstream socket, and
// what the upstreams send goes back as frames. Runs on the connection's own
// thread with poll(2), until the client goes away or the session is silent
// both ways for an hour.
//
// It decodes frames with code of its own, so that a misreading on one side
// shows against the other.
#pragma once

#include <memory>
#include <string>

#include "tunnel_link.h"
#include "tunnel_server.h"

namespace refservice {

// `first` holds what the client sent after the upgrade request's head.
void RunSession(Link link, std::shared_ptr<const TunnelOptions> opt,
                std::shared_ptr<TunnelTrace> trace, int conn, std::string first);

}  // namespace refservice
