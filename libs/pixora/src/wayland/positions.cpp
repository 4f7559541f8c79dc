#include "libs/pixora/src/wayland/positions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

constexpr const char* kLog = "pixora::wayland::pipewire";

bool matches(const PositionTarget& t, const WaylandDisplayInfo& d) {
  return static_cast<std::int64_t>(t.width) == d.width &&
         static_cast<std::int64_t>(t.height) == d.height;
}

std::string size_text(const PositionTarget& t) {
  return fmt::format("({}, {})", t.width, t.height);
}

// Eight pixels into an output from its top-left corner, where the cursor lands inside the
// compared block; an output at the end of the coordinate space gets its last coordinate.
std::int32_t into_output(std::int32_t corner) {
  return corner > std::numeric_limits<std::int32_t>::max() - 8
             ? std::numeric_limits<std::int32_t>::max()
             : corner + 8;
}

struct Placement {
  std::vector<PositionTarget>& targets;
  std::vector<PortalStream>& streams;
  const std::vector<WaylandDisplayInfo>& outputs;

  void set_position(std::size_t i, std::int32_t x, std::int32_t y) {
    targets[i].x = x;
    targets[i].y = y;
    if (i < streams.size()) {
      streams[i].x = x;
      streams[i].y = y;
    }
  }
};

bool cache_applied(Placement& p, LocalOptions& options) {
  const std::string text = options.get_local_option(kDisplayOffsetOption);
  if (text.empty()) return false;
  const auto cache = display_offset_cache_parse(text);
  const bool valid = cache && cache->offsets.size() == p.targets.size() &&
                     cache->display_key == display_key_of(p.outputs) &&
                     cache->restore_token == options.get_local_option(kRestoreTokenOption);
  if (!valid) {
    options.set_local_option(kDisplayOffsetOption, "");
    return false;
  }
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    if (!p.targets[i].x11) p.set_position(i, cache->offsets[i].first, cache->offsets[i].second);
  }
  return true;
}

void match_sizes(Placement& p, std::vector<std::size_t>& ambiguous) {
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    if (p.targets[i].x11) continue;
    int count = 0;
    for (const auto& d : p.outputs) {
      if (!matches(p.targets[i], d)) continue;
      p.set_position(i, d.x, d.y);
      ++count;
    }
    if (count == 0) {
      LOG_WARN(kLog, "No matching display found for capturable with size {}.",
               size_text(p.targets[i]));
    } else if (count > 1) {
      ambiguous.push_back(i);
    }
  }
}

struct FirstImage {
  PixelLayout layout;
  std::size_t width;
  std::vector<std::uint8_t> bytes;
};

base::Result<void> disambiguate(Placement& p, const std::vector<std::size_t>& ambiguous,
                                PlacementEnv& env) {
  LOG_DEBUG(kLog,
            "Multiple capturables ({}) match the same display size, attempting to disambiguate "
            "positions.",
            fmt::format("[{}]", fmt::join(ambiguous, ", ")));
  auto modes = env.cursor_modes ? env.cursor_modes() : base::make_error("no cursor modes");
  if (!modes || !(*modes & 2u)) return {};
  auto session = env.open_cursor_session();
  if (!session) return std::unexpected(session.error());
  std::vector<std::size_t> used;
  for (std::size_t i : ambiguous) {
    if (i >= p.targets.size() || i >= (*session)->stream_count() || i >= p.streams.size() ||
        p.targets[i].x11) {
      continue;
    }
    std::vector<std::size_t> candidates;
    for (std::size_t d = 0; d < p.outputs.size(); ++d) {
      if (std::find(used.begin(), used.end(), d) == used.end() &&
          matches(p.targets[i], p.outputs[d])) {
        candidates.push_back(d);
      }
    }
    if (candidates.empty()) {
      LOG_ERROR(kLog, "No matching display found for capturable with size {}.",
                size_text(p.targets[i]));
      continue;
    }
    if (candidates.size() == 1) {
      const auto& d = p.outputs[candidates[0]];
      p.set_position(i, d.x, d.y);
      used.push_back(candidates[0]);
      LOG_DEBUG(kLog, "Disambiguated position for capturable with size {} to ({}, {}).",
                size_text(p.targets[i]), d.x, d.y);
      continue;
    }
    env.move_pointer(300, 300);
    auto source = (*session)->open(i);
    if (!source) return std::unexpected(source.error());
    auto first = (*source)->pull(1000);
    if (!first) {
      LOG_ERROR(kLog, "Failed to capture screen for position disambiguation: {}",
                first.error().message());
      continue;
    }
    const auto* first_image = std::get_if<PipewireImage>(&*first);
    if (!first_image) {
      LOG_ERROR(kLog, "Unexpected pixel format on first capture.");
      continue;
    }
    const FirstImage reference{first_image->layout,
                               first_image->width,
                               {first_image->data.begin(), first_image->data.end()}};
    bool taken = false;
    for (std::size_t d : candidates) {
      const auto& out = p.outputs[d];
      env.move_pointer(into_output(out.x), into_output(out.y));
      auto next = (*source)->pull(1000);
      if (!next) {
        LOG_ERROR(kLog, "Failed to capture screen for position disambiguation: {}",
                  next.error().message());
        continue;
      }
      const auto* image = std::get_if<PipewireImage>(&*next);
      if (!image || image->layout != reference.layout) {
        LOG_ERROR(kLog, "Pixel format changed between captures, cannot disambiguate position.");
        continue;
      }
      if (frames_differ(reference.width, reference.bytes, image->data)) {
        p.set_position(i, out.x, out.y);
        used.push_back(d);
        LOG_DEBUG(kLog, "Disambiguated position for capturable with size {} to ({}, {}).",
                  size_text(p.targets[i]), out.x, out.y);
        taken = true;
        break;
      }
    }
    if (!taken) {
      LOG_ERROR(kLog, "Failed to disambiguate position for capturable with size {}.",
                size_text(p.targets[i]));
    }
  }
  return {};
}

void check_positions(Placement& p) {
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    auto& t = p.targets[i];
    if (!t.physical_size_known) continue;
    std::vector<const WaylandDisplayInfo*> fitting;
    bool exact = false;
    for (const auto& d : p.outputs) {
      const bool straight = static_cast<std::int64_t>(t.width) == d.width &&
                            static_cast<std::int64_t>(t.height) == d.height;
      const bool turned = static_cast<std::int64_t>(t.width) == d.height &&
                          static_cast<std::int64_t>(t.height) == d.width && d.transform % 180 != 0;
      if (!straight && !turned) continue;
      fitting.push_back(&d);
      if (d.x == t.x && d.y == t.y) exact = true;
    }
    if (exact || fitting.size() != 1) continue;
    LOG_WARN(kLog, "Position {} names no output of size {}, using {}.",
             fmt::format("({}, {})", t.x, t.y), size_text(t),
             fmt::format("({}, {})", fitting[0]->x, fitting[0]->y));
    p.set_position(i, fitting[0]->x, fitting[0]->y);
  }
}

void order_like_outputs(Placement& p, std::size_t primary) {
  if (p.streams.empty()) {
    LOG_ERROR(kLog, "No streams available to sort.");
    return;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> order;
  if (primary < p.outputs.size()) order.emplace_back(p.outputs[primary].x, p.outputs[primary].y);
  for (std::size_t d = 0; d < p.outputs.size(); ++d) {
    if (d != primary) order.emplace_back(p.outputs[d].x, p.outputs[d].y);
  }
  std::vector<PortalStream> streams;
  std::vector<PositionTarget> targets;
  for (const auto& [x, y] : order) {
    const auto it = std::find_if(p.streams.begin(), p.streams.end(),
                                 [&](const PortalStream& s) { return s.x == x && s.y == y; });
    if (it == p.streams.end()) continue;
    const auto k = static_cast<std::size_t>(it - p.streams.begin());
    streams.push_back(*it);
    p.streams.erase(it);
    if (k < p.targets.size()) {
      targets.push_back(p.targets[k]);
      p.targets.erase(p.targets.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  p.streams = std::move(streams);
  p.targets = std::move(targets);
}

}  // namespace

std::string display_key_of(const std::vector<WaylandDisplayInfo>& outputs) {
  std::string key;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& d = outputs[i];
    if (i > 0) key += ';';
    key += fmt::format("{}-{}-{}-{}-{}", d.name, d.x, d.y, d.width, d.height);
  }
  return key;
}

std::optional<DisplayOffsetCache> display_offset_cache_parse(std::string_view text) {
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto key = json.find("display_key");
  const auto token = json.find("restore_token");
  const auto offsets = json.find("offsets");
  if (key == json.end() || token == json.end() || offsets == json.end() || !key->is_string() ||
      !token->is_string() || !offsets->is_array()) {
    return std::nullopt;
  }
  DisplayOffsetCache cache{key->get<std::string>(), token->get<std::string>(), {}};
  for (const auto& pair : *offsets) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
        !pair[1].is_number_integer()) {
      return std::nullopt;
    }
    const auto in_range = [](const nlohmann::ordered_json& v) {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
      const auto n = v.get<std::int64_t>();
      return n >= INT32_MIN && n <= INT32_MAX;
    };
    if (!in_range(pair[0]) || !in_range(pair[1])) return std::nullopt;
    cache.offsets.emplace_back(pair[0].get<std::int32_t>(), pair[1].get<std::int32_t>());
  }
  return cache;
}

std::string display_offset_cache_text(const DisplayOffsetCache& cache) {
  nlohmann::ordered_json json;
  json["display_key"] = cache.display_key;
  json["restore_token"] = cache.restore_token;
  json["offsets"] = nlohmann::ordered_json::array();
  for (const auto& [x, y] : cache.offsets) json["offsets"].push_back({x, y});
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool frames_differ(std::size_t width, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b) {
  if (width == 0 || a.size() != b.size() || a.size() < 4 * width) return false;
  const std::size_t rows = a.size() / (4 * width);
  const std::size_t c = std::min<std::size_t>(width, 36);
  const std::size_t r = std::min<std::size_t>(rows, 36);
  const std::size_t threshold = std::max<std::size_t>(8, (r * c) / 8);
  std::size_t count = 0;
  for (std::size_t row = 0; row < r; ++row) {
    for (std::size_t col = 0; col < c; ++col) {
      const std::size_t at = row * 4 * width + col * 4;
      if (std::memcmp(a.data() + at, b.data() + at, 4) != 0 && ++count >= threshold) return true;
    }
  }
  return false;
}

void display_offset_cache_store(LocalOptions& options,
                                const std::vector<WaylandDisplayInfo>& outputs,
                                const std::vector<PositionTarget>& targets) {
  const std::string token = options.get_local_option(kRestoreTokenOption);
  if (token.empty()) return;
  DisplayOffsetCache cache{display_key_of(outputs), token, {}};
  for (const auto& t : targets) {
    if (!t.x11) cache.offsets.emplace_back(t.x, t.y);
  }
  options.set_local_option(kDisplayOffsetOption, display_offset_cache_text(cache));
}

base::Result<void> place_streams(std::vector<PositionTarget>& targets,
                                 std::vector<PortalStream>& streams, const WaylandDisplays& outputs,
                                 std::atomic<bool>& positions_known, PlacementEnv& env) {
  Placement p{targets, streams, outputs.displays};
  const std::size_t n = outputs.displays.size();
  bool first_run = !positions_known;
  if (first_run && n < 2) {
    positions_known = true;
    first_run = false;
  }
  if (first_run) {
    LOG_DEBUG(kLog, "Multiple Wayland displays detected, adjusting stream positions accordingly.");
    if (!cache_applied(p, *env.options)) {
      std::vector<std::size_t> ambiguous;
      match_sizes(p, ambiguous);
      if (!ambiguous.empty()) {
        if (auto r = disambiguate(p, ambiguous, env); !r) return r;
      }
      display_offset_cache_store(*env.options, outputs.displays, targets);
    }
    positions_known = true;
  }
  if (n >= 2) {
    check_positions(p);
    order_like_outputs(p, outputs.primary);
  }
  if (!targets.empty() && !targets.front().x11) targets.front().primary = true;
  return {};
}

}  // namespace pixora::wayland
