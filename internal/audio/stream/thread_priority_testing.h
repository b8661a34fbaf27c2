#pragma once
// Test-only: how a thread of this process is scheduled, as the kernel reports it.

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::audio {

struct threadScheduling {
  int policy = -1;  // SCHED_OTHER 0, SCHED_RR 2, ...; -1 when the thread is gone
  int nice = 0;
};

// Thread `tid` of this process, from its stat line (fields 41 and 19).
inline threadScheduling schedulingOf(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line) || line.rfind(')') == std::string::npos) return {};
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields{"", "", ""};  // fields 1 and 2 come before the state
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() <= 41) return {};
  return {std::stoi(fields[41]), std::stoi(fields[19])};
}

}  // namespace qv::audio
