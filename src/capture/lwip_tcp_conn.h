// The application's side of a TCP connection accepted by the lwIP stack.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "capture/lwip_core.h"
#include "capture/lwip_nat_table.h"
#include "capture/lwip_stack.h"
#include "core/conn.h"

namespace tun2socks {

// Under the core lock: the connection takes over the accepted pcb's
// callbacks and keeps itself alive until lwIP frees the pcb or it is closed.
// Its LocalAddr is the application's destination, RemoteAddr the
// application's own address; closing it releases its translation.
std::shared_ptr<core::Conn> AttachLwipTcpConn(tcp_pcb* pcb, LwipNatTable::EntryPtr t,
                                              std::shared_ptr<LwipStack> stack,
                                              const boost::asio::any_io_executor& ex);

}  // namespace tun2socks
