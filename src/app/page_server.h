// The page server: serves the page over HTTP on loopback and carries commands
// from pages connected on "/ws". Headless, it is also the way scripts and
// Yes/No questions reach those pages.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/webview.h"

namespace app {

namespace asio = boost::asio;

// The page's bytes (UTF-8 HTML), carried in the executable.
std::string_view PageHtml();

// The page's host out of the machine's interface addresses, in their order:
// the first loopback address among the IPv4 ones (IPv4-mapped included),
// else among the IPv6 ones. Never another address: the page and the relay
// must not be reachable from the network. Empty when there is none.
std::string ChooseApiHost(const std::vector<asio::ip::address>& addrs);
// ChooseApiHost over the interfaces of this machine; an error when no
// loopback address is up.
std::pair<std::error_code, std::string> getApiHost();

// "http://" + host (IPv6 in brackets) + ":" + port.
std::string PageUrl(const std::string& host, unsigned short port);

// What a request must carry: a Host of the page itself (its host or
// "localhost", with its port), and, for "/ws", no Origin or the page's own.
bool HostAllowed(std::string_view hostHeader, const std::string& host, unsigned short port);
bool OriginAllowed(std::string_view origin, const std::string& host, unsigned short port);
// And the page's key of this run: the query parameter "k" of the target, or
// the cookie kPageKeyCookie the server sets with the page. Compared in
// constant time.
inline constexpr std::string_view kPageKeyCookie = "vxk";
// The file in the data directory that holds the key of the running client
// (mode 0600), for local tools of the same user.
inline constexpr const char* kPageKeyFile = "page.key";
// Beside it, the page's "host:port".
inline constexpr const char* kPageAddrFile = "page.addr";
bool KeyAllowed(std::string_view target, std::string_view cookieHeader, std::string_view key);

struct PageServerTimes {
  // A plain HTTP connection with no complete request for this long is closed.
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(60);
};

struct PageServerLimits {
  // Commands are short texts; a longer websocket message ends its connection.
  std::size_t MaxMessage = 16 * 1024;
  // A request head or body beyond these ends its connection.
  std::size_t MaxHead = 16 * 1024;
  std::size_t MaxBody = 64 * 1024;
  // Scripts waiting for one page; a page that stops reading is dropped.
  std::size_t MaxQueued = 8 * 1024 * 1024;
  // Commands of one page running at once: its next message is read when one
  // has ended, so a flood of messages waits in the socket, not in memory.
  std::size_t MaxInFlight = 16;
  // Pages connected at once; more are refused (503).
  std::size_t MaxPages = 8;
};

class PageServer : public webview::PageChannel, public std::enable_shared_from_this<PageServer> {
 public:
  // Runs one text message of a page (a command) as a task.
  using CommandHandler = std::function<asio::awaitable<void>(std::string text)>;

  // Listens on host (an IP address text) at a port the system chooses.
  static std::pair<std::error_code, std::shared_ptr<PageServer>> Start(
      asio::any_io_executor ex, const std::string& host, CommandHandler onCommand,
      PageServerTimes times = {}, PageServerLimits limits = {});

  ~PageServer() override;

  const std::string& Host() const { return host_; }
  unsigned short Port() const { return port_; }
  // The page's address with its key: what the window opens and headless
  // prints. Every request without the key gets 403.
  std::string Url() const { return PageUrl(host_, port_) + "/?k=" + key_; }
  // 128 random bits in hex, made at start.
  const std::string& Key() const { return key_; }
  int Pages() const;

  // Sends the script to every connected page without waiting.
  bool SendScript(std::string_view script) override;

  // Asks the connected pages a Yes/No question (a confirm box) and waits for
  // the first answer. No when no page is connected or when the last one goes
  // away unanswered. Blocks: never call it on an I/O thread.
  bool Ask(std::string_view message);
  // Shows the connected pages a message (an alert box) and waits until one of
  // them has closed it, or none is left. Blocks like Ask.
  void Tell(std::string_view message);
  // The same without waiting: `done` runs (on any thread, once) with the
  // answer, or with No when no page answers.
  void AskAsync(std::string_view message, std::function<void(bool yes)> done);
  void TellAsync(std::string_view message, std::function<void()> done);

  // Requests under "/api/" for local tools, checked as the websocket is
  // (the key, Host, and no Origin or the page's own): method, path and query
  // in; status and body (JSON text) out. 404 while none is set.
  struct ApiAnswer {
    int status = 404;
    std::string body;
  };
  using ApiHandler = std::function<ApiAnswer(std::string_view method, std::string_view path,
                                             std::string_view query)>;
  void SetApi(ApiHandler handler);
  // Called (on the page's connection task) each time a page connects.
  void OnPageJoined(std::function<void()> joined);

  // Closes the listener and every connection.
  void Stop();

  struct Session;

 private:
  PageServer(asio::any_io_executor ex, std::string host, CommandHandler onCommand,
             PageServerTimes times, PageServerLimits limits);
  asio::awaitable<void> acceptLoop();
  // The HTTP half: requests on one connection, each checked for the key,
  // Host and Origin; the page, or the hand-over of an upgrade request.
  asio::awaitable<void> serveHttp(asio::ip::tcp::socket socket);
  // The WebSocket half: one connected page's commands and answers.
  struct Upgrade;
  asio::awaitable<void> serveWebSocket(std::unique_ptr<Upgrade> up);
  void onMessage(const std::shared_ptr<Session>& s, std::string text);
  // Sends before + id + after to the pages, and `done` gets the answer
  // "a:ID:0|1" (No when no page answers).
  void ask(const std::string& before, const std::string& after, std::function<void(bool)> done);
  void addSession(const std::shared_ptr<Session>& s);
  void removeSession(const std::shared_ptr<Session>& s);

  struct State;
  asio::any_io_executor ex_;
  std::string host_;
  unsigned short port_ = 0;
  std::string key_;
  CommandHandler onCommand_;
  PageServerTimes times_;
  PageServerLimits limits_;
  std::unique_ptr<State> st_;
};

}  // namespace app
