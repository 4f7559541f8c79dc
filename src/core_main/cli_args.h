#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The argument list as the roles see it.
namespace libquorvane::core_main {

struct CleanedArgs {
  std::vector<std::string> args;
  bool no_server = false;
};

// Drops "--elevate", "--run-as-system", "--quick_support" and "--no-server" wherever they
// stand; the last sets `no_server`.
CleanedArgs remove_leading_flags(std::vector<std::string> args);

// Takes the first "--internal-replace=" argument out of the list; its process id when the
// parameter is an unsigned 32-bit decimal number (an optional leading "+").
struct ReplaceArgument {
  bool found = false;
  std::optional<uint32_t> pid;
};
ReplaceArgument take_replace_argument(std::vector<std::string>& args);
std::optional<uint32_t> parse_replace_pid(std::string_view parameter);

// Waits until /proc/<pid> is gone: at most `tries` tests, `interval` apart. `alive` and `sleep`
// are seams for tests. Returns whether the process had ended.
bool wait_for_replaced_process(uint32_t pid, int tries = 100,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                               const std::function<bool(uint32_t)>& alive = {},
                               const std::function<void(std::chrono::milliseconds)>& sleep = {});

// The log name of a role: "portable-service", the first argument without its dashes, or "".
std::string log_name_for(const std::vector<std::string>& args);

// The lower-cased application name, "://" and nothing but "/" after it.
bool is_empty_deep_link(std::string_view arg, std::string_view app_name);

}  // namespace libquorvane::core_main
