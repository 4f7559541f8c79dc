/*
 * Turns a set of namespace kinds and recorded directives into one unshare command line, which
 * starts a shell on a fixed setup script that ends by running the wanted command. The builder
 * methods only collect words and kind bits; nothing is mounted until the line from command_line is
 * run. The probe, the waiting run and the background spawn all build their line there, so a
 * successful probe has exercised the same script. Probe results are kept for the life of the
 * process under a lock.
 */
#include "tests/support/namespace_runner.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace test_support {
namespace {

// Applies the directives given as arguments, then becomes the command after "--". The paths
// travel as arguments, never as script text.
constexpr const char* kSetupScript = R"(set -e
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    tmpfs) mount -t tmpfs -o mode=0755 tmpfs "$2"; shift 2 ;;
    bind) mount --bind "$2" "$3"; shift 3 ;;
    newtmp)
      # The old /tmp stays reachable through descriptor 9 for the keep directives after it.
      exec 9</tmp
      if [ -n "$2" ]; then mount --bind "$2" /tmp; else mount -t tmpfs -o mode=1777 tmpfs /tmp; fi
      shift 2 ;;
    keep) mkdir -p "$2"; mount --no-canonicalize --bind "/proc/$$/fd/9${2#/tmp}" "$2"; shift 2 ;;
    lo) ip link set lo up; shift ;;
    veth) ip link add pv0 address 02:00:1a:2b:3c:4d type veth peer name pv1 \
            address 02:00:1a:2b:3c:4e; shift ;;
    init) init=1; shift ;;
    *) echo "unknown namespace directive: $1" >&2; exit 127 ;;
  esac
done
shift
exec 9<&-
if [ -n "${init:-}" ]; then
  # This shell is the pid namespace's first process, which the kernel spares every signal it
  # has no handler for: it stays, hands SIGTERM on to the command and ends with its status.
  set +e
  "$@" <&0 &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT
  while :; do
    wait "$child"
    status=$?
    kill -0 "$child" 2>/dev/null || exit "$status"
  done
fi
exec "$@"
)";

// The root mapping is added only for a caller who is not root, who could not make the other
// namespaces without it. For example, kPidNamespace alone, asked for by an ordinary user, gives
// --map-root-user --mount --pid --fork --mount-proc --kill-child.
std::vector<std::string> unshare_flags(unsigned kinds) {
  std::vector<std::string> flags = {"unshare"};
  if (::geteuid() != 0) flags.push_back("--map-root-user");
  // A pid namespace brings a mount namespace along, because its fresh /proc must not be mounted
  // over the machine's.
  if (kinds & (kMountNamespace | kPidNamespace)) flags.push_back("--mount");
  if (kinds & kPidNamespace) {
    flags.push_back("--pid");
    flags.push_back("--fork");
    flags.push_back("--mount-proc");
    // The forked pid 1 must not outlive unshare when a test kills it.
    flags.push_back("--kill-child");
  }
  if (kinds & kNetworkNamespace) flags.push_back("--net");
  return flags;
}

}  // namespace

NamespaceSetup& NamespaceSetup::tmpfs(std::filesystem::path target) {
  // Setting the kind here matters most for root: without a mount namespace the script would mount
  // over the machine's own folder.
  kinds_ |= kMountNamespace;
  directives_.insert(directives_.end(), {"tmpfs", target.string()});
  return *this;
}

NamespaceSetup& NamespaceSetup::bind(std::filesystem::path source, std::filesystem::path target) {
  kinds_ |= kMountNamespace;
  directives_.insert(directives_.end(), {"bind", source.string(), target.string()});
  return *this;
}

NamespaceSetup& NamespaceSetup::private_tmp(std::vector<std::filesystem::path> keep,
                                            std::optional<std::filesystem::path> source) {
  kinds_ |= kMountNamespace;
  // The word after newtmp is pushed even without a source, since the script takes two words for
  // this directive and would otherwise swallow the next one.
  directives_.insert(directives_.end(), {"newtmp", source ? source->string() : std::string()});
  // These must come after newtmp, which opens descriptor 9 on the old /tmp. For /tmp/a the script
  // strips the /tmp prefix and binds /proc/PID/fd/9/a at /tmp/a.
  for (const auto& path : keep) directives_.insert(directives_.end(), {"keep", path.string()});
  return *this;
}

NamespaceSetup& NamespaceSetup::hardware_address() {
  kinds_ |= kNetworkNamespace;
  directives_.push_back("veth");
  return *this;
}

// The first "--" ends unshare's own options and the second ends the directives. The word
// namespace-setup becomes the script's $0, so the directives begin at $1. For kPidNamespace with
// tmpfs("/opt") and the command true, the tail reads: namespace-setup init tmpfs /opt -- true.
std::vector<std::string> NamespaceSetup::command_line(const std::vector<std::string>& argv) const {
  auto line = unshare_flags(kinds_);
  line.insert(line.end(), {"--", "/bin/sh", "-c", kSetupScript, "namespace-setup"});
  if (kinds_ & kNetworkNamespace) line.push_back("lo");
  if (kinds_ & kPidNamespace) line.push_back("init");
  line.insert(line.end(), directives_.begin(), directives_.end());
  line.push_back("--");
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

bool namespaces_available(unsigned kinds) {
  static std::mutex lock;
  static std::map<unsigned, bool> known;
  // Held during the probe as well, so threads asking at the same time wait for one answer. A
  // failed probe is remembered just like a successful one.
  std::lock_guard guard(lock);
  if (auto it = known.find(kinds); it != known.end()) return it->second;
  bool ok = false;
  // The script brings the loopback up with ip, so a network namespace is of no use without that
  // tool.
  if (base::find_executable("unshare") &&
      (!(kinds & kNetworkNamespace) || base::find_executable("ip"))) {
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    auto probe = base::run_process(NamespaceSetup(kinds).command_line({"true"}), options);
    ok = probe && probe->success();
  }
  known[kinds] = ok;
  return ok;
}

base::Result<base::ProcessOutput> run_in_namespaces(const NamespaceSetup& setup,
                                                    const std::vector<std::string>& argv,
                                                    const base::ProcessOptions& options) {
  // Without a command the script would have nothing to run and could still end with status 0,
  // which would look like success.
  if (argv.empty()) return base::make_error("Empty command line", base::ErrorKind::kInvalidData);
  return base::run_process(setup.command_line(argv), options);
}

// Returns as soon as unshare is started. A directive that fails shows up only later, as an early
// exit of the child, not as an error here.
base::Result<ChildProcess> spawn_in_namespaces(const NamespaceSetup& setup,
                                               const std::vector<std::string>& argv,
                                               const base::ProcessOptions& options) {
  if (argv.empty()) return base::make_error("Empty command line", base::ErrorKind::kInvalidData);
  auto pid = base::spawn_process(setup.command_line(argv), options);
  if (!pid) return std::unexpected(pid.error());
  // unshare ignores SIGTERM once it has forked the namespace's first process: that process
  // gets it.
  return ChildProcess(*pid, ChildProcess::kAlsoSignalChildren);
}

}  // namespace test_support
