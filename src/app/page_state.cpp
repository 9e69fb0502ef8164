#include "app/page_state.h"

#include <algorithm>

#include "util/text.h"

namespace app {

namespace {

bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// `a.b.c = value`: an assignment to a dotted name.
bool plainAssignment(std::string_view st) {
  auto eq = st.find('=');
  if (eq == std::string_view::npos || eq + 1 >= st.size() || st[eq + 1] == '=') return false;
  std::string_view target = util::TrimSpace(st.substr(0, eq));
  bool start = true;
  for (char c : target) {
    if (c == '.' && !start) {
      start = true;
    } else if (identStart(c) || (!start && c >= '0' && c <= '9')) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

// The statements of a script, split at its top-level ';', when every one is
// a plain assignment; otherwise none (the script is kept whole: its
// statements may depend on each other).
std::vector<std::string_view> plainAssignments(std::string_view script) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= script.size(); ++i) {
    if (i < script.size()) {
      const char c = script[i];
      if (quote) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        quote = c;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c != ';' || depth != 0) continue;
    } else if (quote || depth != 0) {
      return {};  // not a whole script
    }
    std::string_view st = util::TrimSpace(script.substr(start, std::min(i, script.size()) - start));
    start = i + 1;
    if (st.empty()) continue;
    if (!plainAssignment(st)) return {};
    out.push_back(st);
  }
  if (quote) return {};
  return out;
}

}  // namespace

std::string PageState::KeyOf(std::string_view script) {
  if (script.substr(0, 11) == "addLoading(") return {};
  auto eq = script.find('=');
  std::string_view target = eq == std::string_view::npos ? script : script.substr(0, eq);
  std::string key;
  for (char c : target) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') key += c;
  }
  return key.empty() ? std::string("=") : key;
}

void PageState::Remember(std::string_view script) {
  if (script.find("showLogin()") != std::string_view::npos ||
      script.find(".onclick()") != std::string_view::npos) {
    return;
  }
  std::lock_guard lock(mu_);
  // Several assignments in one script are kept one by one, so that a later
  // script assigning to one of them replaces only that one.
  auto parts = plainAssignments(script);
  if (parts.size() > 1) {
    for (auto part : parts) rememberLocked(KeyOf(part), part);
    return;
  }
  rememberLocked(KeyOf(script), script);
}

void PageState::rememberLocked(std::string key, std::string_view script) {
  if (key.empty()) {
    ++lines_;
  } else if (auto it = byKey_.find(key); it != byKey_.end()) {
    entries_.erase(it->second);
    byKey_.erase(it);
  }
  entries_.push_back({key, std::string(script)});
  if (!key.empty()) byKey_[key] = std::prev(entries_.end());
  // Past the limits the oldest go first: old loading lines, then anything.
  if (lines_ > maxLines_) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key.empty()) {
        entries_.erase(it);
        --lines_;
        break;
      }
    }
  }
  while (entries_.size() > maxEntries_) {
    auto& front = entries_.front();
    if (front.key.empty()) {
      --lines_;
    } else {
      byKey_.erase(front.key);
    }
    entries_.pop_front();
  }
}

std::vector<std::string> PageState::Replay() const {
  std::vector<std::string> out;
  out.push_back("document.getElementById('loading').innerHTML='<p>正在加载中...请稍后...</p>'");
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) out.push_back(e.script);
  return out;
}

}  // namespace app
