#include "src/core_main/cli_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "libs/base/text_quote.h"

namespace libquorvane::core_main {

CleanedArgs remove_leading_flags(std::vector<std::string> args) {
  CleanedArgs out;
  for (std::string& a : args) {
    if (a == "--elevate" || a == "--run-as-system" || a == "--quick_support") continue;
    if (a == "--no-server") {
      out.no_server = true;
      continue;
    }
    out.args.push_back(std::move(a));
  }
  return out;
}

std::optional<uint32_t> parse_replace_pid(std::string_view p) {
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

ReplaceArgument take_replace_argument(std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--internal-replace=";
  auto it = std::find_if(args.begin(), args.end(),
                         [&](const std::string& a) { return a.starts_with(kPrefix); });
  if (it == args.end()) return {};
  ReplaceArgument out;
  out.found = true;
  out.pid = parse_replace_pid(std::string_view(*it).substr(kPrefix.size()));
  args.erase(it);
  return out;
}

bool wait_for_replaced_process(uint32_t pid, int tries, std::chrono::milliseconds interval,
                               const std::function<bool(uint32_t)>& alive,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto is_alive = [&](uint32_t p) {
    if (alive) return alive(p);
    std::error_code ec;
    return std::filesystem::exists("/proc/" + std::to_string(p), ec);
  };
  for (int i = 0; i < tries; ++i) {
    if (!is_alive(pid)) return true;
    if (i + 1 == tries) break;
    if (sleep) {
      sleep(interval);
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return false;
}

std::string log_name_for(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.starts_with("--portable-service-shmem-name=")) return "portable-service";
  if (args.empty() || !args[0].starts_with("--")) return {};
  std::string name;
  const std::string& first = args[0];
  for (size_t i = 0; i < first.size();) {
    if (first.compare(i, 2, "--") == 0) {
      i += 2;
    } else {
      name += first[i++];
    }
  }
  return name;
}

bool is_empty_deep_link(std::string_view arg, std::string_view app_name) {
  std::string scheme(app_name);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  scheme += "://";
  if (!arg.starts_with(scheme)) return false;
  arg.remove_prefix(scheme.size());
  return std::all_of(arg.begin(), arg.end(), [](char c) { return c == '/'; });
}

}  // namespace libquorvane::core_main
