#pragma once

// What the controlling side remembers about each remote peer: one TOML file per peer ID in the
// "peers" folder of the configuration directory, read leniently, with its secrets sealed at rest.

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/config_util.h"

namespace vqz_common::config {

// Four integers in the order the window code hands them over.
struct WindowGeometry {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  bool operator==(const WindowGeometry&) const = default;
};

struct PortForwardRule {
  int32_t local_port = 0;
  std::string remote_host;
  int32_t remote_port = 0;
  bool operator==(const PortForwardRule&) const = default;
};

struct Resolution {
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Resolution&) const = default;
};

// What was last learned about the peer.
struct PeerInfoSerde {
  std::string username;
  std::string hostname;
  std::string platform;
  bool operator==(const PeerInfoSerde&) const = default;
};

// Saved file-transfer jobs, one serialised job per entry.
struct TransferSerde {
  std::vector<std::string> write_jobs;
  std::vector<std::string> read_jobs;
  bool operator==(const TransferSerde&) const = default;
};

// One peer's settings. In memory the secrets (`password`, and the options "rdp_password",
// "os-username", "os-password") are plain; the file holds them sealed.
struct PeerConfig {
  std::vector<uint8_t> password;
  WindowGeometry size;
  WindowGeometry size_ft;
  WindowGeometry size_pf;
  std::string view_style;
  std::string scroll_style;
  int32_t edge_scroll_edge_thickness = 100;
  std::string image_quality;
  std::vector<int32_t> custom_image_quality;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool terminal_persistent = false;  // key "terminal-persistent"
  bool privacy_mode = false;
  bool allow_swap_key = false;
  std::vector<PortForwardRule> port_forwards;
  int32_t direct_failures = 0;
  bool disable_audio = false;
  bool disable_clipboard = false;
  bool enable_file_copy_paste = false;  // key "enable-file-copy-paste"
  bool show_quality_monitor = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
  std::string keyboard_mode;
  bool view_only = false;
  bool show_my_cursor = false;
  bool sync_init_clipboard = false;  // key "sync-init-clipboard"
  std::string reverse_mouse_wheel;
  std::string displays_as_individual_windows;
  std::string use_all_my_displays_for_the_remote_session;
  int32_t trackpad_speed = 100;  // key "trackpad-speed"
  std::map<std::string, Resolution> custom_resolutions;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;
  PeerInfoSerde info;
  TransferSerde transfer;

  bool operator==(const PeerConfig&) const = default;
};

// The fourteen on/off options: file key and member, in declaration order.
struct PeerOptionField {
  std::string_view key;
  bool PeerConfig::*member;
};
extern const std::array<PeerOptionField, 14> kPeerOptionFields;

// Why a peer table could not be read: the key under which the fault was met and what it was.
struct PeerConfigReadError {
  std::string key;
  std::string message;
  std::string text() const;
};

// Reads the root table of a peer file. Nearly every unusable value falls back to its own
// default; only a bounded integer or the custom quality of the wrong type, an `info` or
// `transfer` that is no table and no array (or too long an array) fail the whole read.
std::expected<PeerConfig, PeerConfigReadError> deserialize_peer_config(const toml::table& root);
// The TOML text of the record, secrets as they are in it (declaration order, pretty layout).
std::string serialize_peer_config(const PeerConfig& config);

// Computed per-key defaults (from the user's default peer settings).
int32_t default_edge_scroll_thickness();
int32_t default_trackpad_speed();
std::vector<int32_t> default_custom_image_quality();
// True exactly when the user default of `key` is "Y".
bool default_peer_option(std::string_view key);

// The record of a peer without a usable file.
PeerConfig default_peer_config();

// The base name of a peer's file ("base64_" + Base64 of the ID where the ID cannot be a file
// name as it stands).
std::string peer_file_base_name(std::string_view id);
// "peers/<base name>" under the configuration directory with ".toml" added to the last
// component; empty without a configuration directory.
std::filesystem::path peer_config_path(std::string_view id);

// Never fails: the default record when the file is missing or unusable (logged). Plain
// secrets found in the file are written back sealed at once.
PeerConfig load_peer_config(std::string_view id);
// Writes the whole record as the file of `id`, secrets sealed; failures are logged.
void store_peer_config(const PeerConfig& config, std::string_view id);
// The same without the configuration lock (the caller holds it).
void store_peer_config_unlocked(const PeerConfig& config, std::string_view id);

// One step of the peer listing: the next entry whose record names a platform, loaded. Entries
// whose record has an empty platform are passed over (their files stay). nullopt at the end.
struct ListedPeer {
  std::string id;
  std::optional<std::filesystem::file_time_type> modified;
  PeerConfig config;
};
std::optional<ListedPeer> peer_list_next(std::vector<PeerFile>& remaining);

}  // namespace vqz_common::config
