// Go-style channels between tasks.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace core {

// A buffered channel of T that any thread may use. A send waits while the
// buffer is full; try_send is the non-waiting offer.
template <typename T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// A channel that only signals.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace core
