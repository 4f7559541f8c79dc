// The peer's address text and ID against the login-failure policy: the failure keys of any text,
// the attempt handles of a policy fed with it, and the ID whitelist matcher on a peer's ID as
// long as a login frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/server/login_failure_check/id_whitelist.h"
#include "src/server/login_failure_check/login_failure_check.h"

namespace lfc = libquorvane::server::login_failure_check;

namespace {

void check_keys(std::string_view ip) {
  const std::vector<std::string> keys = lfc::failure_keys(ip);
  if (keys.empty() || keys[0] != ip) std::abort();
  if (keys.size() != 1 && keys.size() != 4) std::abort();
  if (keys.size() == 4) {
    const char* suffixes[] = {"/64", "/56", "/48"};
    for (int i = 0; i < 3; ++i) {
      const std::string& k = keys[i + 1];
      if (k.size() < 4 || k.compare(k.size() - 3, 3, suffixes[i]) != 0) std::abort();
      // A network key is an address itself, and its own networks are the same ones.
      const std::string net = k.substr(0, k.size() - 3);
      const std::vector<std::string> again = lfc::failure_keys(net);
      if (again.size() != 4 || again[i + 1] != k) std::abort();
    }
  }
}

void check_policy(std::string_view ip) {
  base::FakeClock clock;
  lfc::LoginFailurePolicy policy(clock, 16);
  int recorded = 0;
  for (int i = 0; i < 12; ++i) {
    lfc::FailureAttempt a = policy.begin(lfc::FailureKind::kPassword, ip);
    if (!a.allowed()) break;
    // Another attempt may be checked beside it while both could still fail within the minute.
    const bool beside = policy.begin(lfc::FailureKind::kPassword, ip).allowed();
    if (beside != (recorded + 2 <= lfc::kAddressMinuteLimit)) std::abort();
    a.record_failure();
    ++recorded;
  }
  // Seven in one minute, then the address waits.
  if (recorded != 7 || policy.record(lfc::FailureKind::kPassword, ip).count != 7) std::abort();
  policy.expire_whitelist_failures(ip);
  policy.clear(lfc::FailureKind::kPassword, ip);
  if (policy.size(lfc::FailureKind::kPassword) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // An address text is short; the policy runs on the first line.
  const std::string_view ip = input.substr(0, std::min<size_t>(input.find('\n'), 256));
  check_keys(ip);
  check_policy(ip);

  // Whitelist patterns are local settings: a few short ones before the first NUL, the peer's ID
  // after it.
  const size_t cut = input.find('\0');
  std::vector<std::string> patterns;
  std::string_view id = input;
  if (cut != std::string_view::npos) {
    std::string_view head = input.substr(0, std::min<size_t>(cut, 512));
    id = input.substr(cut + 1);
    while (!head.empty() && patterns.size() < 8) {
      const size_t comma = head.find(',');
      patterns.emplace_back(head.substr(0, comma));
      head = comma == std::string_view::npos ? std::string_view() : head.substr(comma + 1);
    }
  }
  (void)lfc::id_matches_whitelist(patterns, id);
  // Any text matches itself as a pattern, and "*" matches everything.
  if (id.size() <= 4096 && !lfc::id_matches_whitelist({std::string(id)}, id)) std::abort();
  if (!lfc::id_matches_whitelist({"*"}, id)) std::abort();
  return 0;
}
