#pragma once

// Running the built program as a process of its own, with a fresh HOME, an empty /tmp of its own
// and a network namespace with loopback only.

#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/password_security.h"
#include "tests/e2e/e2e_tmp.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_home.h"

namespace cli_e2e {

inline const std::filesystem::path kProgram = PELVANTOR_EXE_PATH;
// The same program taking the keys that verify custom.txt and server tokens from
// QUORVANE_CUSTOM_CLIENT_KEY and QUORVANE_CUSTOM_SERVER_KEY; kProgram ignores both.
inline const std::filesystem::path kTestKeysProgram = PELVANTOR_TEST_KEYS_EXE_PATH;

// The HTML engine library built beside the program, which a window test copies next to its copy
// of the program.
inline std::filesystem::path built_engine() {
  const char* dir = std::getenv("PELVANTOR_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "src/main/libsciter-gtk.so";
}

// Namespaces every run of the program gets: its own mounts (for the empty /tmp) and a network
// with loopback only, so no built-in public address is ever tried. The device ID is made from
// a hardware address, so the network holds a down interface pair that carries nothing.
constexpr unsigned kProgramNamespaces =
    test_support::kMountNamespace | test_support::kNetworkNamespace;

// The folders right under the machine's /tmp that hold the programs or the tests' temporary
// folders (a checkout built under /tmp): a private /tmp binds them back.
inline std::vector<std::filesystem::path> kept_under_tmp() {
  return e2e_tmp::kept_under_tmp(
      {kProgram, kTestKeysProgram, std::filesystem::path(PELVANTOR_MAIN_SERVER_PATH)});
}

// kProgramNamespaces with an empty /tmp and the interface pair; callers add their own directives
// after it.
inline test_support::NamespaceSetup program_namespaces(unsigned more_kinds = 0) {
  test_support::NamespaceSetup setup(kProgramNamespaces | more_kinds);
  setup.private_tmp(kept_under_tmp()).hardware_address();
  return setup;
}

// For the tests that open program windows: makes this process the subreaper of what the windows
// leave behind, so that their web processes, orphaned as a window ends, stay below it for
// test_support::web_processes_ended() to wait for (and reap) at the test's end, as the server
// fixture does. Whether it took.
inline bool adopt_window_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult run_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             std::map<std::string, std::string> env,
                             std::optional<std::string> cwd = std::nullopt) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.env = std::move(env);
  // Keys a developer may have set must not reach the program under test.
  options.unset_env = {"QUORVANE_CUSTOM_CLIENT_KEY", "QUORVANE_CUSTOM_SERVER_KEY", "APPDIR"};
  options.env["TMPDIR"] = "/tmp";
  options.working_dir = std::move(cwd);
  options.timeout = std::chrono::seconds(20);
  // Without root the namespaces would make the program root inside them, which changes what it
  // does; such a run keeps the machine's /tmp and network.
  auto out = ::geteuid() == 0 ? test_support::run_in_namespaces(program_namespaces(), argv, options)
                              : base::run_process(argv, options);
  // A run that could not start, or a program ended by a signal, says so where its errors go.
  if (!out) return {-1, "", "could not run: " + out.error().message()};
  if (out->signal != 0) {
    return {-1, out->out, out->err + "ended by signal " + std::to_string(out->signal) + "\n"};
  }
  return {out->exit_code, out->out, out->err};
}

// Every log file under `home`, concatenated.
inline std::string all_logs(const std::filesystem::path& home) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home, ec))
    if (e.is_regular_file() && e.path().extension() == ".log")
      if (auto t = base::read_file(e.path())) text += *t;
  return text;
}

// A signing key made for one test, and the custom.txt text it signs.
struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key() const { return vqz_common::config::base64_encode(pk, sizeof pk); }
  std::string sign(const std::string& payload) const {
    std::vector<uint8_t> signed_msg(payload.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(signed_msg.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()),
                payload.size(), sk);
    signed_msg.resize(len);
    return vqz_common::config::base64_encode(signed_msg);
  }
};

// A copy of the program (or of `program`) in a folder of its own, so that a custom.txt can sit
// beside it.
inline std::filesystem::path copy_program(const std::filesystem::path& dir,
                                          const std::filesystem::path& program = kProgram) {
  auto target = dir / "pelvantor";
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace cli_e2e
