// The update the start-up found: the question to the user, the download
// saved beside the executable as it arrives, and the end of the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "app/startup.h"
#include "app/update_record.h"
#include "service/web.h"
#include "util/replacing_file.h"

namespace app {

// Offers the update; true when it was saved and the process is to end.
asio::awaitable<bool> offerUpdate(const StartupSteps& steps, const UpdateRecord& r);

// The update download: TryGetClientUrl's attempts, and a cap far above any
// installer and below a full disk.
struct UpdateDownloadLimits {
  int Attempts = 5;
  std::chrono::steady_clock::duration PerAttempt = std::chrono::seconds(120);
  std::uint64_t MaxBytes = 1ULL << 30;
};

// Fetches an update into `path` as it arrives (never whole in memory); only a
// 2xx answer with a body counts. A failed or capped download leaves nothing.
asio::awaitable<std::error_code> DownloadUpdate(
    std::string url, std::string path, UpdateDownloadLimits limits,
    service::WebTransports transports = service::WebTransports::Default());

// A download saved as it arrives: written to a temporary file beside `path`
// and renamed over it by Commit, mode 0644 (the user installs or starts it by
// hand). Without a Commit the temporary file is removed. Safe to call from
// several threads (a transport may still deliver a piece after a timeout).
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : file_(std::move(path), 0644) {}

  std::error_code Open();
  std::error_code Write(std::string_view piece);
  std::error_code Commit();
  std::uint64_t Size() const;

 private:
  mutable std::mutex mu_;
  util::ReplacingFile file_;
};

// Saves a whole body as `path` the same way.
std::error_code SaveDownload(const std::string& path, std::string_view body);

}  // namespace app
