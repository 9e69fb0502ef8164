// Asking one question of many public resolvers at once and taking the first
// answer that the caller accepts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dns/query.h"

namespace doh {

// One resolver entry's transport: DNS over TLS to "host:853", or DNS over
// HTTPS to a URL.
struct EntryTransport {
  bool Tls = false;
  std::string Server;
};
EntryTransport TransportFor(const std::string& entry);

// Given the first answer text of one resolver: (result, accepted).
using Accept = std::function<std::pair<std::string, bool>(const std::string& answer)>;

// How one entry is asked (the real transports by default).
using EntryQuery = std::function<boost::asio::awaitable<dnsq::QueryResult>(
    core::ContextPtr ctx, std::string entry, std::string name, std::uint16_t type)>;
EntryQuery DefaultEntryQuery();

// Asks every resolver of `resolvers` at once; returns the first answer text
// (or the accepted result), or "" when none answered or none was accepted.
boost::asio::awaitable<std::string> GetByHttps(std::string name, std::uint16_t type, Accept accept,
                                               std::vector<std::string> resolvers,
                                               EntryQuery query = DefaultEntryQuery());
// With the resolver list of the settings.
boost::asio::awaitable<std::string> GetByHttps(std::string name, std::uint16_t type,
                                               Accept accept = {});

}  // namespace doh
