/*
 * Provides the "core" error category, whose messages name each Errc value, and predicates that
 * test a condition whatever category produced the code.
 */
#include "core/error.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <string>

namespace core {
namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "core"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::timeout: return "i/o timeout";
      case Errc::closed: return "use of closed network connection";
      case Errc::eof: return "EOF";
      case Errc::canceled: return "context canceled";
      case Errc::deadline_exceeded: return "context deadline exceeded";
      case Errc::no_address: return "no such host";
      case Errc::bad_address: return "missing port in address";
    }
    // Values outside Errc, such as 0 or any number cast in, fall through the switch to this text.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl instance;
  return instance;
}

bool IsTimeout(const std::error_code& ec) {
  return ec == Errc::timeout || ec == Errc::deadline_exceeded || ec == std::errc::timed_out;
}

bool IsClosed(const std::error_code& ec) { return ec == Errc::closed; }

bool IsEof(const std::error_code& ec) {
  // asio reports the end of a stream in its misc category rather than as a system errno, so it is
  // matched by category and value.
  return ec == Errc::eof || (ec.category() == boost::asio::error::get_misc_category() &&
                             ec.value() == boost::asio::error::eof);
}

bool IsUnreachable(const std::error_code& ec) {
  // Compared as portable conditions, so the matching system-category errno values count too.
  return ec == std::errc::network_unreachable || ec == std::errc::host_unreachable;
}

}  // namespace core
