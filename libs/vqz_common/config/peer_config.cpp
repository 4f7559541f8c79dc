#include "libs/vqz_common/config/peer_config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/peer_config_defaults.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {

const std::array<PeerOptionField, 14> kPeerOptionFields = {{
    {"show_remote_cursor", &PeerConfig::show_remote_cursor},
    {"lock_after_session_end", &PeerConfig::lock_after_session_end},
    {"terminal-persistent", &PeerConfig::terminal_persistent},
    {"privacy_mode", &PeerConfig::privacy_mode},
    {"allow_swap_key", &PeerConfig::allow_swap_key},
    {"disable_audio", &PeerConfig::disable_audio},
    {"disable_clipboard", &PeerConfig::disable_clipboard},
    {"enable-file-copy-paste", &PeerConfig::enable_file_copy_paste},
    {"show_quality_monitor", &PeerConfig::show_quality_monitor},
    {"follow_remote_cursor", &PeerConfig::follow_remote_cursor},
    {"follow_remote_window", &PeerConfig::follow_remote_window},
    {"view_only", &PeerConfig::view_only},
    {"show_my_cursor", &PeerConfig::show_my_cursor},
    {"sync-init-clipboard", &PeerConfig::sync_init_clipboard},
}};

namespace {

constexpr const char* kTarget = "vqz_common::config";
// Secrets are sealed whole whatever their length; beyond this a warning is logged.
constexpr size_t kSecretLimit = 128;
// The options whose values are secrets, in the order they are opened on a load.
constexpr std::array<std::string_view, 3> kSecretOptions = {"rdp_password", "os-username",
                                                            "os-password"};
// The options a fresh record carries with their user defaults.
constexpr std::array<std::string_view, 6> kPrefilledOptions = {
    "codec-preference",      "custom-fps",      "zoom-cursor", "i444",
    "swap-left-right-mouse", "collapse_toolbar"};

const PeerOptionField& option_field(std::string_view key) {
  for (const auto& f : kPeerOptionFields) {
    if (f.key == key) return f;
  }
  return kPeerOptionFields[0];
}

// ---- reading ----

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "date or time";
  }
}

using ReadError = PeerConfigReadError;
template <class T>
using Read = std::expected<T, ReadError>;

ReadError invalid(std::string_view key, const toml::node& n, std::string_view expected) {
  return {std::string(key), fmt::format("invalid type: {}, expected {}", type_name(n), expected)};
}

std::optional<int32_t> as_i32(const toml::node& n) {
  auto v = n.value_exact<int64_t>();
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<std::string> as_string(const toml::node& n) {
  if (auto v = n.value_exact<std::string>()) return *v;
  return std::nullopt;
}

// Lenient readers: nullopt for a fault at any depth; the field then takes its empty value.
std::optional<std::vector<uint8_t>> read_bytes(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(a->size());
  for (const auto& el : *a) {
    auto v = el.value_exact<int64_t>();
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

std::optional<WindowGeometry> read_geometry(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a || a->size() != 4) return std::nullopt;
  int32_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    auto x = as_i32((*a)[i]);
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  return WindowGeometry{v[0], v[1], v[2], v[3]};
}

std::optional<std::vector<PortForwardRule>> read_port_forwards(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return std::nullopt;
  std::vector<PortForwardRule> out;
  for (const auto& el : *a) {
    const toml::array* rule = el.as_array();
    if (!rule || rule->size() != 3) return std::nullopt;
    auto local = as_i32((*rule)[0]);
    auto host = as_string((*rule)[1]);
    auto remote = as_i32((*rule)[2]);
    if (!local || !host || !remote) return std::nullopt;
    out.push_back({*local, std::move(*host), *remote});
  }
  return out;
}

std::optional<Resolution> read_resolution(const toml::node& n) {
  if (const toml::table* t = n.as_table()) {
    const toml::node* w = t->get("w");
    const toml::node* h = t->get("h");
    if (!w || !h) return std::nullopt;
    auto wv = as_i32(*w);
    auto hv = as_i32(*h);
    if (!wv || !hv) return std::nullopt;
    return Resolution{*wv, *hv};
  }
  if (const toml::array* a = n.as_array()) {
    if (a->size() != 2) return std::nullopt;
    auto wv = as_i32((*a)[0]);
    auto hv = as_i32((*a)[1]);
    if (!wv || !hv) return std::nullopt;
    return Resolution{*wv, *hv};
  }
  return std::nullopt;
}

std::optional<std::map<std::string, Resolution>> read_resolutions(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (!t) return std::nullopt;
  std::map<std::string, Resolution> out;
  for (const auto& [k, v] : *t) {
    auto r = read_resolution(v);
    if (!r) return std::nullopt;
    out.emplace(std::string(k.str()), *r);
  }
  return out;
}

// Unlike the store's option tables, one value that is not a string empties the whole map.
std::optional<std::map<std::string, std::string>> read_string_map(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (!t) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) {
    auto s = as_string(v);
    if (!s) return std::nullopt;
    out.emplace(std::string(k.str()), std::move(*s));
  }
  return out;
}

std::optional<std::vector<std::string>> read_string_list(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& el : *a) {
    auto s = as_string(el);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// A sub-record: a table read by key or an array read by position, each field lenient.
template <class R, size_t N>
Read<R> read_sub_record(std::string_view key, const toml::node& n,
                        const std::array<std::string_view, N>& names,
                        void (*set)(R&, size_t, const toml::node&)) {
  R out;
  if (const toml::table* t = n.as_table()) {
    for (size_t i = 0; i < N; ++i) {
      if (const toml::node* v = t->get(names[i])) set(out, i, *v);
    }
    return out;
  }
  if (const toml::array* a = n.as_array()) {
    if (a->size() > N) {
      return std::unexpected(
          ReadError{std::string(key),
                    fmt::format("invalid length {}, expected at most {} elements", a->size(), N)});
    }
    for (size_t i = 0; i < a->size(); ++i) set(out, i, (*a)[i]);
    return out;
  }
  return std::unexpected(invalid(key, n, "a table or an array"));
}

void set_info(PeerInfoSerde& info, size_t i, const toml::node& n) {
  std::string* fields[] = {&info.username, &info.hostname, &info.platform};
  *fields[i] = as_string(n).value_or("");
}

void set_transfer(TransferSerde& transfer, size_t i, const toml::node& n) {
  std::vector<std::string>* fields[] = {&transfer.write_jobs, &transfer.read_jobs};
  *fields[i] = read_string_list(n).value_or(std::vector<std::string>{});
}

// A non-empty string, else the user default of the key.
std::string text_or_user_default(const toml::table& root, std::string_view key) {
  if (const toml::node* n = root.get(key)) {
    if (auto s = as_string(*n); s && !s->empty()) return std::move(*s);
  }
  return user_default_get(key);
}

// An integer of the 32-bit range is required; outside [min, max] it takes `fallback()`.
Read<int32_t> bounded(const toml::table& root, std::string_view key, int32_t min, int32_t max,
                      int32_t (*fallback)()) {
  const toml::node* n = root.get(key);
  if (!n) return fallback();
  auto v = as_i32(*n);
  if (!v) {
    if (n->is_integer()) {
      return std::unexpected(
          ReadError{std::string(key), fmt::format("invalid value: integer {}, expected i32",
                                                  n->value_exact<int64_t>().value_or(0))});
    }
    return std::unexpected(invalid(key, *n, "i32"));
  }
  if (*v < min || *v > max) return fallback();
  return *v;
}

Read<std::vector<int32_t>> custom_quality(const toml::table& root) {
  constexpr std::string_view key = "custom_image_quality";
  const toml::node* n = root.get(key);
  if (!n) return default_custom_image_quality();
  const toml::array* a = n->as_array();
  if (!a) return std::unexpected(invalid(key, *n, "a sequence"));
  std::vector<int32_t> out;
  for (const auto& el : *a) {
    auto v = as_i32(el);
    if (!v) return std::unexpected(invalid(key, el, "i32"));
    out.push_back(*v);
  }
  if (out.size() != 1 || out[0] < 10 || out[0] > 4095) return default_custom_image_quality();
  return out;
}

template <class T, class F>
T lenient(const toml::table& root, std::string_view key, F read) {
  const toml::node* n = root.get(key);
  if (!n) return T{};
  return read(*n).value_or(T{});
}

// ---- writing ----

std::vector<int64_t> widen(const std::vector<int32_t>& v) { return {v.begin(), v.end()}; }
std::vector<int64_t> widen(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
std::vector<int64_t> widen(const WindowGeometry& g) { return {g.a, g.b, g.c, g.d}; }

void string_if_set(TomlWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.string(key, value);
}

std::string_view bytes_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The record as the file holds it: secrets sealed.
PeerConfig sealed_copy(const PeerConfig& config) {
  PeerConfig copy = config;
  std::string sealed = encrypt_str_or_original(bytes_text(copy.password), kSecretLimit);
  wipe(copy.password);
  copy.password.assign(sealed.begin(), sealed.end());
  for (auto key : kSecretOptions) {
    auto it = copy.options.find(std::string(key));
    if (it == copy.options.end()) continue;
    std::string stored = encrypt_str_or_original(it->second, kSecretLimit);
    wipe(it->second);
    it->second = std::move(stored);
  }
  return copy;
}

void wipe_secrets(PeerConfig& config) {
  wipe(config.password);
  for (auto key : kSecretOptions) {
    auto it = config.options.find(std::string(key));
    if (it != config.options.end()) wipe(it->second);
  }
}

}  // namespace

std::string PeerConfigReadError::text() const {
  return fmt::format("{} for key `{}`", message, key);
}

int32_t default_edge_scroll_thickness() {
  return parse_decimal_i32(user_default_get("edge-scroll-edge-thickness")).value_or(100);
}

int32_t default_trackpad_speed() {
  return parse_decimal_i32(user_default_get("trackpad-speed")).value_or(100);
}

std::vector<int32_t> default_custom_image_quality() {
  auto n = parse_decimal_number(user_default_get("custom_image_quality"));
  if (!n) return {50};
  double v = std::trunc(*n);
  if (std::isnan(v)) return {0};
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return {std::numeric_limits<int32_t>::min()};
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return {std::numeric_limits<int32_t>::max()};
  return {static_cast<int32_t>(v)};
}

bool default_peer_option(std::string_view key) { return user_default_get(key) == "Y"; }

std::expected<PeerConfig, PeerConfigReadError> deserialize_peer_config(const toml::table& root) {
  PeerConfig c;
  c.password = lenient<std::vector<uint8_t>>(root, "password", read_bytes);
  c.size = lenient<WindowGeometry>(root, "size", read_geometry);
  c.size_ft = lenient<WindowGeometry>(root, "size_ft", read_geometry);
  c.size_pf = lenient<WindowGeometry>(root, "size_pf", read_geometry);
  c.view_style = text_or_user_default(root, "view_style");
  c.scroll_style = text_or_user_default(root, "scroll_style");
  auto edge = bounded(root, "edge_scroll_edge_thickness", 20, 150, default_edge_scroll_thickness);
  if (!edge) return std::unexpected(edge.error());
  c.edge_scroll_edge_thickness = *edge;
  c.image_quality = text_or_user_default(root, "image_quality");
  auto quality = custom_quality(root);
  if (!quality) return std::unexpected(quality.error());
  c.custom_image_quality = std::move(*quality);
  c.port_forwards =
      lenient<std::vector<PortForwardRule>>(root, "port_forwards", read_port_forwards);
  c.direct_failures = lenient<int32_t>(root, "direct_failures", as_i32);
  c.keyboard_mode = lenient<std::string>(root, "keyboard_mode", as_string);
  c.reverse_mouse_wheel = text_or_user_default(root, "reverse_mouse_wheel");
  c.displays_as_individual_windows = text_or_user_default(root, "displays_as_individual_windows");
  c.use_all_my_displays_for_the_remote_session =
      text_or_user_default(root, "use_all_my_displays_for_the_remote_session");
  auto speed = bounded(root, "trackpad-speed", 10, 1000, default_trackpad_speed);
  if (!speed) return std::unexpected(speed.error());
  c.trackpad_speed = *speed;
  c.custom_resolutions =
      lenient<std::map<std::string, Resolution>>(root, "custom_resolutions", read_resolutions);
  c.options = lenient<std::map<std::string, std::string>>(root, "options", read_string_map);
  c.ui_flutter = lenient<std::map<std::string, std::string>>(root, "ui_flutter", read_string_map);
  if (const toml::node* n = root.get("info")) {
    constexpr std::array<std::string_view, 3> names = {"username", "hostname", "platform"};
    auto info = read_sub_record<PeerInfoSerde>("info", *n, names, set_info);
    if (!info) return std::unexpected(info.error());
    c.info = std::move(*info);
  }
  if (const toml::node* n = root.get("transfer")) {
    constexpr std::array<std::string_view, 2> names = {"write_jobs", "read_jobs"};
    auto transfer = read_sub_record<TransferSerde>("transfer", *n, names, set_transfer);
    if (!transfer) return std::unexpected(transfer.error());
    c.transfer = std::move(*transfer);
  }
  for (const auto& f : kPeerOptionFields) {
    if (const toml::node* n = root.get(f.key))
      c.*f.member = n->value_exact<bool>().value_or(false);
    else
      c.*f.member = default_peer_option(f.key);
  }
  return c;
}

std::string serialize_peer_config(const PeerConfig& c) {
  TomlWriter w;
  auto option = [&](std::string_view key) { w.boolean(key, c.*option_field(key).member); };
  w.integer_array("password", widen(c.password));
  w.integer_array("size", widen(c.size));
  w.integer_array("size_ft", widen(c.size_ft));
  w.integer_array("size_pf", widen(c.size_pf));
  string_if_set(w, "view_style", c.view_style);
  string_if_set(w, "scroll_style", c.scroll_style);
  w.integer("edge_scroll_edge_thickness", c.edge_scroll_edge_thickness);
  string_if_set(w, "image_quality", c.image_quality);
  if (!c.custom_image_quality.empty())
    w.integer_array("custom_image_quality", widen(c.custom_image_quality));
  for (auto key : {"show_remote_cursor", "lock_after_session_end", "terminal-persistent",
                   "privacy_mode", "allow_swap_key"})
    option(key);
  std::vector<std::vector<TomlWriter::Scalar>> rules;
  for (const auto& r : c.port_forwards)
    rules.push_back({int64_t{r.local_port}, r.remote_host, int64_t{r.remote_port}});
  w.rows("port_forwards", rules);
  w.integer("direct_failures", c.direct_failures);
  for (auto key : {"disable_audio", "disable_clipboard", "enable-file-copy-paste",
                   "show_quality_monitor", "follow_remote_cursor", "follow_remote_window"})
    option(key);
  string_if_set(w, "keyboard_mode", c.keyboard_mode);
  for (auto key : {"view_only", "show_my_cursor", "sync-init-clipboard"}) option(key);
  string_if_set(w, "reverse_mouse_wheel", c.reverse_mouse_wheel);
  string_if_set(w, "displays_as_individual_windows", c.displays_as_individual_windows);
  string_if_set(w, "use_all_my_displays_for_the_remote_session",
                c.use_all_my_displays_for_the_remote_session);
  w.integer("trackpad-speed", c.trackpad_speed);
  // Tables last: every plain key above belongs to the root table.
  if (!c.custom_resolutions.empty()) {
    w.table("custom_resolutions");
    for (const auto& [display, r] : c.custom_resolutions)
      w.inline_integers(display, {{"w", r.w}, {"h", r.h}});
  }
  if (!c.options.empty()) w.string_table("options", c.options);
  w.string_table("ui_flutter", c.ui_flutter);
  w.table("info");
  w.string("username", c.info.username);
  w.string("hostname", c.info.hostname);
  w.string("platform", c.info.platform);
  w.table("transfer");
  w.string_array("write_jobs", c.transfer.write_jobs);
  w.string_array("read_jobs", c.transfer.read_jobs);
  return w.text();
}

PeerConfig default_peer_config() {
  PeerConfig c = *deserialize_peer_config(toml::table{});
  for (auto key : kPrefilledOptions) c.options.emplace(key, user_default_get(key));
  return c;
}

std::string peer_file_base_name(std::string_view id) {
  // Characters a file name must not hold here, and the two names that are folders already.
  bool encode = id == "." || id == "..";
  for (char ch : id) {
    if (std::string_view("<>:/\\|?*").find(ch) != std::string_view::npos || ch == '\0')
      encode = true;
  }
  if (!encode) return std::string(id);
  return "base64_" + base64_encode(id);
}

std::filesystem::path peer_config_path(std::string_view id) {
  // A "/" of the Base64 text stays a separator; the empty ID names "peers.toml" itself.
  std::string relative = "peers/" + peer_file_base_name(id);
  while (relative.ends_with('/')) relative.pop_back();
  return config_dir_path(relative + ".toml");
}

PeerConfig load_peer_config(std::string_view id) {
  const auto path = peer_config_path(id);
  auto table = load_config_table(path);
  if (!table) {
    const auto& error = table.error();
    if (error.kind() == ConfigFileError::Kind::kLoad && error.not_found())
      return default_peer_config();
    LOG_ERROR(kTarget, "Failed to load peer config '{}': {}", id, error.text());
    // What it held (a saved password, port-forward rules) must survive the next store.
    if (error.content_failure()) set_aside_broken_file(path);
    return default_peer_config();
  }
  auto record = deserialize_peer_config(*table);
  if (!record) {
    LOG_ERROR(kTarget, "Failed to load peer config '{}': {}", id, record.error().text());
    set_aside_broken_file(path);
    return default_peer_config();
  }
  PeerConfig c = std::move(*record);
  auto password = decrypt_vec_or_original(c.password, "00");
  bool store = password.should_store;
  wipe(c.password);
  c.password = std::move(password.data);
  for (auto key : kSecretOptions) {
    auto it = c.options.find(std::string(key));
    if (it == c.options.end()) continue;
    auto opened = decrypt_str_or_original(it->second, "00");
    store = store || opened.should_store;
    wipe(it->second);
    it->second = std::move(opened.text);
  }
  // Plain secrets from an older file are written back sealed at once.
  if (store) store_peer_config_unlocked(c, id);
  return c;
}

void store_peer_config(const PeerConfig& config, std::string_view id) {
  // Whole files replace whole files (a rename under the configuration folder's lock), so
  // loads and stores need no lock of their own.
  store_peer_config_unlocked(config, id);
}

void store_peer_config_unlocked(const PeerConfig& config, std::string_view id) {
  PeerConfig sealed = sealed_copy(config);
  std::string text = serialize_peer_config(sealed);
  wipe_secrets(sealed);
  auto stored = store_config_file(peer_config_path(id), text);
  if (!stored) LOG_ERROR(kTarget, "Failed to store config: {}", stored.error().text());
}

std::optional<ListedPeer> peer_list_next(std::vector<PeerFile>& remaining) {
  while (!remaining.empty()) {
    PeerFile entry = std::move(remaining.front());
    remaining.erase(remaining.begin());
    PeerConfig config = load_peer_config(entry.id);
    // A record without peer information is not listed; its file is left alone (it may be a
    // peer whose connection never got as far, or a file another version wrote).
    if (config.info.platform.empty()) continue;
    return ListedPeer{std::move(entry.id), entry.modified, std::move(config)};
  }
  return std::nullopt;
}

}  // namespace vqz_common::config
