#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/process.h"
#include "libs/base/result.h"
#include "tests/support/child_process.h"

namespace test_support {

// Namespaces a command gets of its own, through unshare(1).
enum NamespaceKind : unsigned {
  kMountNamespace = 1,    // -m: mounts made inside never reach the machine
  kPidNamespace = 2,      // -p -f --mount-proc: the command is pid 1 and sees only its own tree
  kNetworkNamespace = 4,  // -n: only a loopback interface, brought up before the command starts
};

// What to run a command in. Directives run in the order given, before the command starts;
// their targets must exist already (nothing is created on the machine's own file system).
class NamespaceSetup {
 public:
  explicit NamespaceSetup(unsigned kinds) : kinds_(kinds) {}

  // An empty tmpfs over `target` (for /opt, /etc/systemd/system, /tmp ...). Needs a mount
  // namespace, which it adds.
  NamespaceSetup& tmpfs(std::filesystem::path target);
  // `source` bound over `target`.
  NamespaceSetup& bind(std::filesystem::path source, std::filesystem::path target);
  // A /tmp of its own: an empty tmpfs, or `source` (a folder of the machine) bound over it. Each
  // of `keep`, a folder under the machine's /tmp, is bound back at its own path, so that
  // programs and folders living there stay reachable. Needs a mount namespace, which it adds.
  NamespaceSetup& private_tmp(std::vector<std::filesystem::path> keep,
                              std::optional<std::filesystem::path> source = std::nullopt);
  // A pair of linked interfaces with fixed hardware addresses (02:00:1a:2b:3c:4d and :4e), both
  // down and without addresses, so code that asks for the machine's hardware address finds one;
  // they reach nothing, not even each other. Needs a network namespace, which it adds.
  NamespaceSetup& hardware_address();

  unsigned kinds() const { return kinds_; }
  // The full unshare command line that runs `argv` this way.
  std::vector<std::string> command_line(const std::vector<std::string>& argv) const;

 private:
  unsigned kinds_;
  std::vector<std::string> directives_;
};

// Whether unshare may make these namespaces here (probed once per set of kinds). Without root,
// a user namespace maps the caller to root inside, where the kernel allows that.
bool namespaces_available(unsigned kinds);

// Runs `argv` inside the namespaces and waits for it (base::run_process rules apply).
base::Result<base::ProcessOutput> run_in_namespaces(const NamespaceSetup& setup,
                                                    const std::vector<std::string>& argv,
                                                    const base::ProcessOptions& options = {});

// Starts `argv` inside the namespaces in the background; stopping the child ends all of it.
base::Result<ChildProcess> spawn_in_namespaces(const NamespaceSetup& setup,
                                               const std::vector<std::string>& argv,
                                               const base::ProcessOptions& options = {});

}  // namespace test_support

// Skips the current test when the namespaces cannot be made on this machine.
#define SKIP_WITHOUT_NAMESPACES(kinds)                                      \
  do {                                                                      \
    if (!::test_support::namespaces_available(kinds))                       \
      GTEST_SKIP() << "unshare cannot make the namespaces this test needs"; \
  } while (0)
