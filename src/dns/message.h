// DNS questions and answers on the wire, over libknot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dnsq {

enum class Errc { bad_name = 1, pack, unpack, id_mismatch };
}  // namespace dnsq

template <>
struct std::is_error_code_enum<dnsq::Errc> : std::true_type {};

namespace dnsq {

const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;

// The name made fully qualified: a "." appended unless it ends with one.
std::string Fqdn(std::string_view name);

// One question, class IN, recursion desired, the given identifier, no EDNS.
std::error_code BuildQuestion(std::string_view name, std::uint16_t type, std::uint16_t id,
                              std::vector<std::uint8_t>& wire);

// The answer records of `type` as texts, in reply order: dotted quads for A,
// IPv6 texts for AAAA, fully qualified targets for CNAME, nothing for other
// types. The response code is not examined.
std::error_code AnswerTexts(const std::uint8_t* wire, std::size_t size, std::uint16_t type,
                            std::vector<std::string>& out);

// A random message identifier.
std::uint16_t RandomId();

// The identifier of a message (0 when shorter than a header).
std::uint16_t MessageId(const std::uint8_t* wire, std::size_t size);

}  // namespace dnsq
