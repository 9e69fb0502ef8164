/*
 * Downloads an offered update into a replacing file and runs the offer dialog around it.
 * DownloadFile serializes each call on its mutex, so a transport thread and the awaiting coroutine
 * can share it. DownloadUpdate makes a fresh DownloadFile for each attempt and commits only one
 * that succeeds. offerUpdate asks the user, checks the file name, downloads into exeDir and ends
 * the process through exitProcess.
 */
#include "app/update_offer.h"

#include <atomic>
#include <memory>

#include "tls/http.h"
#include "util/log.h"

namespace app {

std::error_code DownloadFile::Open() {
  std::lock_guard lock(mu_);
  return file_.Open();
}

std::error_code DownloadFile::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  return file_.Write(piece);
}

std::error_code DownloadFile::Commit() {
  std::lock_guard lock(mu_);
  return file_.Commit(/*sync=*/true);
}

std::uint64_t DownloadFile::Size() const {
  std::lock_guard lock(mu_);
  return file_.Size();
}

std::error_code SaveDownload(const std::string& path, std::string_view body) {
  DownloadFile f(path);
  if (auto ec = f.Open()) return ec;
  if (auto ec = f.Write(body)) return ec;
  return f.Commit();
}

asio::awaitable<std::error_code> DownloadUpdate(std::string url, std::string path,
                                                UpdateDownloadLimits limits,
                                                service::WebTransports transports) {
  // Each attempt writes to a file of its own as the body arrives; it counts
  // only with a success status and a body, and an attempt that fails or goes
  // past the cap leaves nothing behind.
  std::error_code last = std::make_error_code(std::errc::no_message);
  for (int i = 0; i < limits.Attempts; ++i) {
    auto file = std::make_shared<DownloadFile>(path);
    if (auto ec = file->Open()) co_return ec;
    // The sink holds its own references to the file and the status, so a piece arriving after an
    // attempt ends still writes to a live object. status keeps the last code the sink saw, or 0 if
    // none.
    auto status = std::make_shared<std::atomic<int>>(0);
    auto req = std::make_shared<tlsconn::HttpRequest>();
    req->Url = url;
    req->Sink = [file, status, max = limits.MaxBytes](int code,
                                                      std::string_view piece) -> std::error_code {
      status->store(code);
      if (code < 200 || code > 299) return std::make_error_code(std::errc::protocol_error);
      if (file->Size() + piece.size() > max) return std::make_error_code(std::errc::file_too_large);
      return file->Write(piece);
    };
    auto [ec, res] = co_await service::doClientRequest(req, limits.PerAttempt, transports);
    const int code = ec ? status->load() : res.StatusCode;
    // A non-2xx code, whether seen by the sink or in the answer, is logged and retried. An error
    // with code 0 or 2xx is also retried, except file_too_large, which ends the download at once.
    // When every attempt fails, the last error is returned, or no_message when Attempts is 0.
    if (code != 0 && (code < 200 || code > 299)) {
      util::WriteStrLog("update download status:", std::to_string(code));
      last = std::make_error_code(std::errc::protocol_error);
      continue;
    }
    if (ec) {
      last = ec;
      if (ec == std::errc::file_too_large) co_return ec;
      continue;
    }
    // A 2xx answer with no body fails with no_message and is not retried.
    if (file->Size() == 0) co_return std::make_error_code(std::errc::no_message);
    co_return file->Commit();
  }
  co_return last;
}

asio::awaitable<bool> offerUpdate(const StartupSteps& s, const UpdateRecord& r) {
  bool yes = co_await s.AskYesNo("温馨提示", UpdateQuestion(r, s.version));
  if (!yes) co_return false;
  auto name = UpdateFileName(r.Url, s.exeName);
  if (!name) {
    util::WriteStrLog("update url refused:", r.Url);
    co_await s.alertError("下载失败:" + std::string("invalid update url"));
    co_return false;
  }
  std::string target = s.exeDir + "/" + *name;
  s.push("addLoading('正在下载最新版本到本地...请稍等...')");
  std::error_code ec = co_await s.Download(r.Url, target);
  if (ec) {
    co_await s.alertError("下载失败:" + ec.message());
    co_return false;
  }
  co_await s.ShowInfo("", "下载成功 保存到:" + target + "\r\n请启动 " + target);
  // With the default exitProcess the process ends here, so co_return true is reached only with a
  // step that returns.
  s.exitProcess(0);
  co_return true;
}

}  // namespace app
