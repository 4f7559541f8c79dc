/*
 * Turns filter text into a list of target/level pairs and answers from it which records pass.
 * Parsing splits the text at commas, reads each part as a bare level or a pair, and sorts the
 * pairs by target length once all are in. A lookup stops at the first pair that covers the target,
 * so its answer depends on that sort. The built-in filter takes the same route: its text is
 * composed once, then parsed like any other.
 */
#include "libs/vqz_common/log/log_filter.h"

#include <algorithm>
#include <cctype>

namespace vqz_common::log {
namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char above 0x7F
// can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view default_filter_text() {
  // Static, so the returned view does not dangle.
  static const std::string text = [] {
    std::string t = "debug";
    for (auto target : {targets::kHttpClient, targets::kHttpConnection, targets::kTls,
                        targets::kWebRtc, targets::kWebRtcSctp, targets::kWaylandClient})
      t += fmt::format(",{}=warn", target);
    for (auto target : {targets::kWebRtcIceAgentInternal, targets::kWebRtcPeerConnection})
      t += fmt::format(",{}=error", target);
    return t;
  }();
  return text;
}

std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::kOff;
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

base::Result<TargetFilter> TargetFilter::parse(std::string_view text) {
  TargetFilter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    // After the last part this becomes text.size() + 1, which ends the loop; an empty text thus
    // yields one empty part and keeps the initial kError.
    start = end + 1;
    if (part.empty()) continue;
    // Only the first '=' splits.
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level)
        return base::make_error(fmt::format("Invalid log level: {}", part),
                                base::ErrorKind::kInvalidData);
      filter.default_level_ = *level;
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (target.empty() || !level)
      return base::make_error(fmt::format("Invalid log filter part: {}", part),
                              base::ErrorKind::kInvalidData);
    // A later pair for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end())
      same->level = *level;
    else
      filter.directives_.push_back({std::string(target), *level});
  }
  // Targets are unique, and two of the same length never cover the same target: no ties.
  std::sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

TargetFilter TargetFilter::default_filter() { return *parse(default_filter_text()); }

Level TargetFilter::max_level(std::string_view target) const {
  for (const auto& d : directives_)
    if (covers(d.target, target)) return d.level;
  return default_level_;
}

bool TargetFilter::allows(Level level, std::string_view target) const {
  // Without this check a kOff record would pass wherever the limit is kOff too, as the two compare
  // equal.
  if (level == Level::kOff) return false;
  // Needs the Level values to rise from kOff through kError up to kTrace.
  return static_cast<int>(level) <= static_cast<int>(max_level(target));
}

}  // namespace vqz_common::log
