#pragma once
// A conversation record for the conversation page's tests: lines in memory, a version that moves
// with every change, and a count of the windows asked for.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/desktop/app/app.h"

namespace qv::desktop {

class FakeDialogue : public DialogueSource {
 public:
  int Len() override {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(lines.size());
  }
  uint64_t Version() override {
    std::lock_guard<std::mutex> lock(mu);
    return version;
  }
  DialogueWindow Window(int from, int to) override {
    std::lock_guard<std::mutex> lock(mu);
    ++windows;
    asked.push_back({from, to});
    DialogueWindow w;
    w.From = from;
    w.To = to;
    int n = static_cast<int>(lines.size());
    if (from > 0 && from <= n) w.Prev = lines[static_cast<size_t>(from - 1)].Time;
    for (int i = std::max(0, from); i < std::min(to, n); ++i) {
      core::DialogueEntry e = lines[static_cast<size_t>(i)];
      e.Row = i;
      w.Entries.push_back(std::move(e));
    }
    return w;
  }
  void Add(std::string who, std::string text, Time at) {
    std::lock_guard<std::mutex> lock(mu);
    core::DialogueEntry e;
    e.Who = std::move(who);
    e.Text = std::move(text);
    e.Time = at;
    lines.push_back(std::move(e));
    ++version;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    lines.clear();
    ++version;
  }

  std::mutex mu;
  std::vector<core::DialogueEntry> lines;  // guarded by mu
  uint64_t version = 1;                    // guarded by mu
  int windows = 0;                         // guarded by mu
  std::vector<std::pair<int, int>> asked;  // guarded by mu
};

}  // namespace qv::desktop
