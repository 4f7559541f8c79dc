#pragma once

// The processes of the machine and those below the test's own, read from /proc, and the wait for
// the web processes of the program windows a test opened.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tests/support/wait_until.h"

namespace test_support {

using namespace std::chrono_literals;

// One process of /proc: its id, state letter ('Z' for a zombie), parent and command name.
struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
  std::string comm;
};

inline std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = base::read_file(entry.path() / "stat");
    const std::string stat = read ? *read : std::string();
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessEntry process;
    process.pid = std::stoi(name);
    process.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> process.state >> process.parent;
    table.push_back(std::move(process));
  }
  return table;
}

inline std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> children = process_table();
  std::erase_if(children, [parent](const ProcessEntry& p) { return p.parent != parent; });
  return children;
}

// Every process below `ancestor` in the process tree, parents before their children.
inline std::vector<ProcessEntry> descendants_of(pid_t ancestor) {
  const std::vector<ProcessEntry> table = process_table();
  std::vector<ProcessEntry> found;
  std::vector<pid_t> parents{ancestor};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const ProcessEntry& p : table) {
      if (p.parent != parents[next]) continue;
      found.push_back(p);
      parents.push_back(p.pid);
    }
  }
  return found;
}

// Waits for the web processes below this one to end (30 s at most), reaping those that did:
// orphaned when a program window is killed, they end once they see it gone, which a busy machine
// may take a while to let them do. They stay below this process only when it is their subreaper
// (PR_SET_CHILD_SUBREAPER). Only web processes are reaped here, and only this process's own: the
// test's other children are waited for by what started them. Whether none is left.
inline bool web_processes_ended() {
  return wait_until(
      [] {
        bool alive = false;
        for (const ProcessEntry& p : descendants_of(::getpid())) {
          if (!p.comm.starts_with("WebKit")) continue;
          if (p.state == 'Z')
            ::waitpid(p.pid, nullptr, WNOHANG);
          else
            alive = true;
        }
        return !alive;
      },
      30s, 20ms);
}

}  // namespace test_support
