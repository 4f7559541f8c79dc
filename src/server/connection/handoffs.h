#pragma once

// Values that the login handling and the dispatcher hand on: the one-way file-transfer refusal
// for the peer, the modifier test of key events, the per-connection set of keys the peer holds
// down, the option filter of a session kind and the peer's two quality reports.

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/message.pb.h"
#include "src/server/connection/session_scope.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::server::connection {

// A FileResponse error for job `job_id`: "one-way-file-transfer-tip", file number 0. The peer
// shows the tip that text names.
vqz::Message one_way_file_transfer_tip(std::int32_t job_id);

// The event carries a control key that is Alt, Control, Meta, Shift, RWin, RShift, RControl or
// RAlt (down or up alike).
bool is_modifier_control_key(const vqz::KeyEvent& event);

// A key as the input service names it: a named key (`kind` its number, 0 or more; the
// modifiers are 5, 6, 9, 10, 41, 42, 47 and 48), or a key that carries a character
// (kCharacter) or a raw code (kRawCode) in `code`. Named keys are the same key by kind alone,
// the others by kind and code.
struct PressedKey {
  static constexpr std::int32_t kCharacter = -1;
  static constexpr std::int32_t kRawCode = -2;

  std::int32_t kind = 0;
  std::uint32_t code = 0;

  bool carries_code() const { return kind == kCharacter || kind == kRawCode; }
  bool same_key(const PressedKey& other) const {
    return kind == other.kind && (!carries_code() || code == other.code);
  }
};

// The keys the peer holds down, each at most once.
using PressedKeys = std::vector<PressedKey>;

// Adds the key unless it is held already.
void remember_pressed_key(PressedKeys& keys, const PressedKey& key);
// Removes the key (every entry that is the same key).
void forget_pressed_key(PressedKeys& keys, const PressedKey& key);

// The peer's options reduced to what its session kind may set: the camera-view subset for a
// camera view (type 3), the terminal subset for a terminal (type 4). None for every other type:
// the caller then applies the options as they are.
std::optional<OptionFilter> filter_options_for_type(std::uint8_t authorized_type,
                                                    const vqz::OptionMessage& options);

// The peer's automatic frame rate (`Misc` `auto_adjust_fps`): 1 to 120 reaches the quality
// controller's entry of the connection, other values are ignored.
void qos_set_auto_fps(interfaces::Video& video, std::int32_t conn_id, std::uint32_t fps);

// Whether the peer records the session (`Misc` `client_record_status`).
void qos_set_record(interfaces::Video& video, std::int32_t conn_id, bool recording);

}  // namespace libquorvane::server::connection
