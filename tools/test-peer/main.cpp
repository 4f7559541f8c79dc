// test-peer: the test peer (tests/support/test_peer.h) as a program, for end-to-end tests and
// manual runs. See README.md beside this file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/test_peer.h"

namespace {

constexpr const char* kUsage =
    "usage: test-peer [--rendezvous=HOST:PORT --server-key=BASE64] [--id=ID]\n"
    "                 [--direct=HOST:PORT [--host-key=BASE64] [--local-address=IP]]\n"
    "                 [--kx-version=0|1] [--timeout-ms=N]\n"
    "                 (--script=FILE | --script-text=SCRIPT) [--output=FILE] [--all-raw]\n";

bool take(std::string_view arg, std::string_view name, std::string& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  out = std::string(arg.substr(name.size() + 1));
  return true;
}

bool number_of(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size() && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  test_support::TestPeerOptions options;
  std::string script_file, script_text, output, kx, timeout;
  bool all_raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (take(arg, "--rendezvous", options.rendezvous) ||
        take(arg, "--server-key", options.server_key) || take(arg, "--id", options.id) ||
        take(arg, "--direct", options.direct) || take(arg, "--host-key", options.host_key) ||
        take(arg, "--local-address", options.local_address) || take(arg, "--kx-version", kx) ||
        take(arg, "--timeout-ms", timeout) || take(arg, "--script", script_file) ||
        take(arg, "--script-text", script_text) || take(arg, "--output", output)) {
      continue;
    }
    if (arg == "--all-raw") {
      all_raw = true;
      continue;
    }
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "test-peer: unknown argument " << arg << "\n" << kUsage;
    return 2;
  }
  if (!kx.empty()) {
    std::uint64_t version = 0;
    if (!number_of(kx, version) || version > 1) {
      std::cerr << "test-peer: --kx-version is 0 or 1\n";
      return 2;
    }
    options.kx_version = static_cast<std::uint32_t>(version);
  }
  if (!timeout.empty() && !number_of(timeout, options.timeout_ms)) {
    std::cerr << "test-peer: --timeout-ms needs a number\n";
    return 2;
  }
  if (script_file.empty() == script_text.empty()) {
    std::cerr << "test-peer: give one of --script and --script-text\n" << kUsage;
    return 2;
  }
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    if (!in) {
      std::cerr << "test-peer: cannot read " << script_file << "\n";
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    script_text = text.str();
  }
  auto script = test_support::parse_script(script_text);
  if (!script) {
    std::cerr << "test-peer: " << script.error().message() << "\n";
    return 2;
  }

  const test_support::PeerReport report = test_support::run_test_peer(options, *script);
  const std::string lines = test_support::report_json_lines(report, all_raw);
  if (output.empty()) {
    std::cout << lines << std::flush;
  } else {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << lines;
    if (!out.flush()) {
      std::cerr << "test-peer: cannot write " << output << "\n";
      return 2;
    }
  }
  // 0: every step ran; 1: the connection failed or the script stopped early.
  return report.connected && report.ending.empty() ? 0 : 1;
}
