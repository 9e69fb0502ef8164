// Domestic address tables: which addresses are in mainland China, and with
// which class.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rules {

__extension__ typedef unsigned __int128 uint128;

struct ChinaRow4 {
  std::uint32_t start = 0, end = 0, cls = 0;
};
struct ChinaRow6 {
  uint128 S = 0, E = 0;
  std::uint8_t C = 0;
};
using ChinaTable4 = std::vector<ChinaRow4>;
using ChinaTable6 = std::vector<ChinaRow6>;

// Address classes with a meaning of their own.
inline constexpr std::uint8_t kClassForeign = 0;
inline constexpr std::uint8_t kClassDomesticDefault = 9;
inline constexpr std::uint8_t kClassLocal = 15;

// The class of an address: 15 for loopback, private and unspecified
// addresses, else the class of the table row that holds it (an IPv4 row
// marked 0 gives 9), else 0. Lock-free and allocation-free.
std::uint8_t IpIsChina(const boost::asio::ip::address& ip);

// The tables in use; each is replaced as a whole. A table once installed
// stays valid for the life of the process.
const ChinaTable4& ChinaTable4Now();
const ChinaTable6& ChinaTable6Now();
void InstallChinaTable4(ChinaTable4 t);
void InstallChinaTable6(ChinaTable6 t);

// Fetches a URL with the service's web requests: the body, or an error text.
struct FetchResult {
  std::error_code ec;
  std::string error;  // the error text to log
  std::string body;
};
using ChinaFetcher = std::function<boost::asio::awaitable<FetchResult>(std::string url)>;

// Loads both tables from china.4.json and china.6.json in the data directory;
// downloads a missing, corrupt or nearly empty one now, and a file due for its
// monthly refresh (the 5th, 00:00 local time) in the background.
boost::asio::awaitable<void> initChinaCidrs(ChinaFetcher fetch, std::string apiBase);

// Installs the tables an earlier run saved in the data directory, fetching
// nothing: for a run in which the service could not be reached. The rows
// installed from each file (0 for a missing or unreadable one).
struct SavedChinaRows {
  std::size_t v4 = 0, v6 = 0;
};
SavedChinaRows LoadSavedChinaTables();

// Downloads one list (a zlib stream of JSON), installs it and writes its file.
// Returns true when the table was replaced.
boost::asio::awaitable<bool> downLoadCip(ChinaFetcher fetch, std::string url, std::string path,
                                         bool v6);

// Codecs of the files and downloads, for tests and tools.
std::string EncodeChina6(const ChinaTable6& t);
bool DecodeChina6File(std::string_view json, ChinaTable6& out);
bool DecodeChina6Download(std::string_view json, ChinaTable6& out, std::string& error);
bool ParseUint128(std::string_view text, uint128& out);
std::string FormatUint128(uint128 v);
// Inflates a zlib (RFC 1950) stream of at most `limit` bytes once inflated;
// on failure `stage` is "header" or "read".
inline constexpr std::size_t kMaxChinaInflated = 16u << 20;
bool ZlibInflate(std::string_view in, std::string& out, std::string& stage, std::string& error,
                 std::size_t limit = kMaxChinaInflated);

}  // namespace rules
