// A small page server for the shell's tests: serves one HTML page over HTTP
// on loopback and carries scripts to the pages connected on "/ws", as the
// client's page server does in headless mode.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "shell/webview.h"

class TestPageServer : public webview::PageChannel {
 public:
  explicit TestPageServer(std::string html);
  ~TestPageServer() override;

  std::string Url() const;  // http://127.0.0.1:PORT/
  unsigned short Port() const;
  int Pages() const;  // connected "/ws" clients

  bool SendScript(std::string_view script) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A websocket client of "/ws" that collects every text it receives.
class TestPageClient {
 public:
  explicit TestPageClient(unsigned short port);
  ~TestPageClient();
  // Waits (up to a generous limit that only guards against a hang) until
  // `count` messages have arrived; returns what arrived.
  std::vector<std::string> WaitFor(std::size_t count);
  std::vector<std::string> Received();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
