// What the client has shown on the page so far, kept so that a page loaded
// again (a reload, a second browser) can be brought to the same state.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class PageState {
 public:
  explicit PageState(std::size_t maxLines = 300, std::size_t maxEntries = 4096)
      : maxLines_(maxLines), maxEntries_(maxEntries) {}

  // Records one pushed script. Lines of the loading panel are kept in order
  // (the oldest dropped past maxLines); a script that assigns to something
  // replaces the earlier script assigning to the same thing; scripts that
  // press buttons or send commands are not kept, so a replay never repeats
  // an action.
  void Remember(std::string_view script);

  // The scripts that rebuild the page: the loading panel reset to its first
  // line, then the kept scripts in the order they last happened.
  std::vector<std::string> Replay() const;

  // The key under which a script replaces earlier ones; empty for lines of
  // the loading panel. Exposed for tests.
  static std::string KeyOf(std::string_view script);

 private:
  void rememberLocked(std::string key, std::string_view script);
  struct Entry {
    std::string key;
    std::string script;
  };
  mutable std::mutex mu_;
  std::size_t maxLines_, maxEntries_;
  std::size_t lines_ = 0;
  std::list<Entry> entries_;
  std::map<std::string, std::list<Entry>::iterator> byKey_;
};

}  // namespace app
