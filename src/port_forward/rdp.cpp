#include "src/port_forward/rdp.h"

#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::port_forward {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward";

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs the program to its end; what it writes is read and dropped.
void run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.output_limit = 0;
  (void)base::run_process(argv_of(program, args), options);
}

// The client keeps the standard three only (the common start's rule: were it to hold the
// listener's or a forwarded connection's socket, those would stay open for as long as the client
// runs), and nobody waits for it, so a thread of its own reaps it.
base::Result<void> start_detached(const std::string& program,
                                  const std::vector<std::string>& args) {
  auto pid = base::spawn_process(argv_of(program, args), {}, /*inherit_stdio=*/true);
  if (!pid) return std::unexpected(pid.error());
  base::reap_when_ended(*pid);
  return {};
}

}  // namespace

std::vector<std::string> cmdkey_store_args(const RdpCredentials& credentials) {
  if (credentials.username.empty() && credentials.password.empty()) return {};
  std::vector<std::string> args{"/generic:localhost"};
  if (!credentials.username.empty()) args.push_back("/user:" + credentials.username);
  if (!credentials.password.empty()) args.push_back("/pass:" + credentials.password);
  return args;
}

void launch_rdp_client(std::uint16_t port, const RdpCredentials& credentials,
                       const RdpRunner& runner) {
  auto run = runner.run ? runner.run : run_and_wait;
  auto start = runner.start ? runner.start : start_detached;
  run("cmdkey", {"/delete:localhost"});
  if (auto args = cmdkey_store_args(credentials); !args.empty()) run("cmdkey", args);
  auto started = start("mstsc", {"/v:localhost:" + std::to_string(port)});
  if (!started) LOG_WARN(kTarget, "Failed to launch mstsc: {}", started.error().message());
}

}  // namespace libquorvane::port_forward
