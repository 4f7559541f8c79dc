#include "src/platform/linux/xrandr.h"

#include <re2/re2.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::linux {
namespace {

constexpr const char* kTarget = "libquorvane::platform::linux";

// The header line of a connected output with a current mode; its size is that mode. The name
// is quoted: an output called "DP.1" must not describe "DP-1".
std::string output_line_pattern(std::string_view output) {
  return "(?m)^" + RE2::QuoteMeta(re2::StringPiece(output.data(), output.size())) +
         R"(\s+connected.+?(?P<width>\d+)x(?P<height>\d+)\+(?P<x>\d+)\+(?P<y>\d+).*?\n)";
}
constexpr const char* kModeBlock = R"((?P<resolutions>(\s*\d+x\d+\s+\d+.*\n)+))";
constexpr const char* kModeLine =
    R"(\s*(?P<width>\d+)x(?P<height>\d+)\s+(?P<rates>(\d+\.\d+\D*)+)\s*\n)";

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<XrandrResolution> parse_size(re2::StringPiece width, re2::StringPiece height) {
  auto w = parse_i32(std::string_view(width.data(), width.size()));
  auto h = parse_i32(std::string_view(height.data(), height.size()));
  if (!w || !h) return std::nullopt;
  return XrandrResolution{*w, *h};
}

// The shell's "tr -s ' '", for texts that did not come through it.
std::string squeeze_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
  return out;
}

base::Result<std::string> run_query(base::platform::linux::LoginSessions& shell) {
  return shell.run_shell_command(std::string(kXrandrQuery));
}

// Whether the header of `output` shows it turned by a quarter ("WxH+X+Y left" or "right", after
// which xrandr may name a reflection and then lists the rotations it could have). Its WxH is then
// the turned size, while its mode lines keep the panel's own width and height.
bool quarter_turned(const std::string& squeezed, std::string_view output) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 header("(?m)^" + RE2::QuoteMeta(re2::StringPiece(output.data(), output.size())) +
                       R"(\s+connected.+?\d+x\d+\+\d+\+\d+ (left|right)[ (\n])",
                   options);
  return header.ok() && RE2::PartialMatch(squeezed, header);
}

}  // namespace

std::vector<XrandrResolution> parse_xrandr_resolutions(std::string_view query,
                                                       std::string_view output) {
  std::vector<XrandrResolution> resolutions;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 block(output_line_pattern(output) + kModeBlock, options);
  if (!block.ok()) return resolutions;
  const std::string text = squeeze_blanks(query);
  const int group = block.NamedCapturingGroups().at("resolutions");
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(block.NumberOfCapturingGroups()) +
                                       1);
  if (!block.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(),
                   static_cast<int>(groups.size())) ||
      groups[static_cast<std::size_t>(group)].data() == nullptr)
    return resolutions;
  const RE2 line(kModeLine, options);
  if (!line.ok()) {
    LOG_ERROR(kTarget, "Regex new failed");
    return resolutions;
  }
  re2::StringPiece modes = groups[static_cast<std::size_t>(group)];
  re2::StringPiece width, height;
  while (RE2::FindAndConsume(&modes, line, &width, &height)) {
    auto size = parse_size(width, height);
    if (!size) continue;
    if (std::find(resolutions.begin(), resolutions.end(), *size) != resolutions.end()) continue;
    resolutions.push_back(*size);
  }
  return resolutions;
}

std::optional<XrandrResolution> parse_xrandr_current(std::string_view query,
                                                     std::string_view output) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 header(output_line_pattern(output), options);
  if (!header.ok()) return std::nullopt;
  const std::string text = squeeze_blanks(query);
  re2::StringPiece width, height;
  if (!RE2::PartialMatch(text, header, &width, &height)) return std::nullopt;
  return parse_size(width, height);
}

std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output,
                                                     base::platform::linux::LoginSessions& shell) {
  auto text = run_query(shell);
  if (!text) {
    LOG_ERROR(kTarget, "Failed to run xrandr query, {}", text.error().message());
    return {};
  }
  return parse_xrandr_resolutions(*text, output);
}

std::vector<XrandrResolution> get_xrandr_resolutions(std::string_view output) {
  base::platform::linux::LoginSessions shell(base::platform::linux::system_command_runner());
  return get_xrandr_resolutions(output, shell);
}

namespace {

// The mode switches started and not yet ended. A change reads the current mode first, so it
// must not run while an earlier switch is still on its way: a restore right after a change
// would read the old mode, do nothing, and the earlier switch would win.
struct PendingSwitches {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

PendingSwitches& pending_switches() {
  static auto* pending = new PendingSwitches;  // reaper threads may outlive static destruction
  return *pending;
}

constexpr std::chrono::seconds kEarlierSwitchWait{5};

void wait_for_earlier_switches() {
  auto& pending = pending_switches();
  std::unique_lock lock(pending.mutex);
  pending.ended.wait_for(lock, kEarlierSwitchWait, [&] { return pending.running == 0; });
}

}  // namespace

base::Result<void> start_detached_process(const std::vector<std::string>& argv) {
  auto& pending = pending_switches();
  {
    std::lock_guard lock(pending.mutex);
    ++pending.running;
  }
  auto pid = base::spawn_process(argv, {}, /*inherit_stdio=*/true);
  if (!pid) {
    std::lock_guard lock(pending.mutex);
    --pending.running;
    pending.ended.notify_all();
    return std::unexpected(pid.error());
  }
  // The caller does not wait for the mode switch; this thread collects the child when it ends.
  std::thread([pid = *pid, &pending] {
    ::waitpid(pid, nullptr, 0);
    std::lock_guard lock(pending.mutex);
    --pending.running;
    pending.ended.notify_all();
  }).detach();
  return {};
}

base::Result<void> change_resolution_directly(std::string_view output, std::uint64_t width,
                                              std::uint64_t height,
                                              base::platform::linux::LoginSessions& shell,
                                              const DetachedStarter& start) {
  auto text = run_query(shell);
  if (!text) return std::unexpected(text.error());
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 header(output_line_pattern(output), options);
  if (!header.ok()) return base::make_error(header.error(), base::ErrorKind::kInvalidData);
  const auto current = parse_xrandr_current(*text, output);
  if (!current)
    return base::make_error("Failed to find current resolution for " + std::string(output),
                            base::ErrorKind::kNotFound);
  auto is = [](const XrandrResolution& mode, std::uint64_t w, std::uint64_t h) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(mode.width)) == w &&
           static_cast<std::uint64_t>(static_cast<std::int64_t>(mode.height)) == h;
  };
  if (is(*current, width, height)) return {};
  if (quarter_turned(squeeze_blanks(*text), output)) {
    // The size may come turned (the display's own size, as captured and as recorded before a
    // change) or as a mode; xrandr knows only the mode. The turned form is read as its mode when
    // only that one exists.
    const auto modes = parse_xrandr_resolutions(*text, output);
    auto listed = [&](std::uint64_t w, std::uint64_t h) {
      return std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return is(m, w, h); });
    };
    if (!listed(width, height) && listed(height, width)) std::swap(width, height);
    if (is(XrandrResolution{current->height, current->width}, width, height)) return {};
  }
  LOG_WARN("libquorvane::platform", "Change resolution of '{}' to ({},{})", output, width, height);
  return start({"xrandr", "--output", std::string(output), "--mode",
                std::to_string(width) + "x" + std::to_string(height)});
}

base::Result<void> change_resolution_directly(std::string_view output, std::uint64_t width,
                                              std::uint64_t height) {
  wait_for_earlier_switches();
  base::platform::linux::LoginSessions shell(base::platform::linux::system_command_runner());
  return change_resolution_directly(output, width, height, shell, start_detached_process);
}

}  // namespace libquorvane::platform::linux
