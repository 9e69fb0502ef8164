#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>

namespace refservice {
namespace asio = boost::asio;
namespace beast = boost::beast;

// The synchronous stream Beast's http::read and http::write need, over a
// blocking link: Link::ReadSome(data, size) gives up to size bytes and 0 at
// the end of the stream (Link::eof()) or on an error; Link::WriteAll(data,
// size) writes all of it or fails.
template <class Link>
class SyncStream {
 public:
  explicit SyncStream(Link& link) : link_(link) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t n = link_.ReadSome(b.data(), b.size());
      if (n == 0) {
        ec = link_.eof() ? beast::error_code(asio::error::eof)
                         : beast::error_code(asio::error::connection_reset);
      }
      return n;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!link_.WriteAll(b.data(), b.size())) {
        ec = asio::error::broken_pipe;
        return 0;
      }
      return b.size();
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Link& link_;
};

}  // namespace refservice
