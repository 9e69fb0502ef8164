// Error values shared by every connection type and task of the client.
#pragma once

#include <system_error>

namespace core {

// Conditions that callers test for, whatever connection type produced them.
enum class Errc {
  timeout = 1,        // a deadline passed ("i/o timeout")
  closed,             // the connection was closed locally
  eof,                // the peer ended the stream
  canceled,           // a context was cancelled
  deadline_exceeded,  // a context's deadline passed
  no_address,         // name resolution returned nothing
  bad_address,        // a host:port text could not be split or parsed
};

const std::error_category& Category();

inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// Deadlines of connections and contexts both count as time-outs.
bool IsTimeout(const std::error_code& ec);
bool IsClosed(const std::error_code& ec);
bool IsEof(const std::error_code& ec);
// True for network and host unreachable errors, whose text contains "unreachable".
bool IsUnreachable(const std::error_code& ec);

}  // namespace core

template <>
struct std::is_error_code_enum<core::Errc> : std::true_type {};
