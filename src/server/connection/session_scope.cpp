#include "src/server/connection/session_scope.h"

#include <sodium.h>

#include <vector>

namespace libquorvane::server::connection {

namespace {

using BoolOption = vqz::OptionMessage_BoolOption;

std::int32_t value_of(BoolOption v) { return static_cast<std::int32_t>(v); }

// A switch keeps No (1) and Yes (2); every other number, also a negative one, is NotSet.
BoolOption kept_switch(BoolOption v) {
  const std::int32_t n = value_of(v);
  return n == 1 || n == 2 ? v : BoolOption{};
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

OptionFilter filter_view_camera_options(const vqz::OptionMessage& o) {
  OptionFilter r;
  vqz::OptionMessage& f = r.filtered;
  const std::int32_t quality = static_cast<std::int32_t>(o.image_quality);
  f.image_quality = quality >= 2 && quality <= 4 ? o.image_quality : vqz::ImageQuality{};
  f.custom_image_quality = o.custom_image_quality < 0 ? 0 : o.custom_image_quality;
  f.disable_audio = kept_switch(o.disable_audio);
  f.custom_fps = o.custom_fps < 0 ? 0 : o.custom_fps;
  f.supported_decoding = o.supported_decoding;

  r.has_content = value_of(f.disable_audio) != 0 || f.supported_decoding.has_value() ||
                  static_cast<std::int32_t>(f.image_quality) != 0 || f.custom_fps > 0 ||
                  f.custom_image_quality > 0;

  for (BoolOption v :
       {o.lock_after_session_end, o.show_remote_cursor, o.privacy_mode, o.block_input,
        o.disable_clipboard, o.enable_file_transfer, o.disable_keyboard, o.follow_remote_cursor,
        o.follow_remote_window, o.disable_camera, o.terminal_persistent, o.show_my_cursor}) {
    if (value_of(v) != 0) {
      r.rejected = std::string(kRejectedLoginOption);
      break;
    }
  }
  return r;
}

OptionFilter filter_terminal_options(const vqz::OptionMessage& o) {
  OptionFilter r;
  r.filtered.terminal_persistent = kept_switch(o.terminal_persistent);
  r.has_content = value_of(r.filtered.terminal_persistent) != 0;

  vqz::OptionMessage others = o;
  others.terminal_persistent = BoolOption{};
  others.mutable_extras() = base::proto::Extras{};  // fields this build does not know
  const std::int32_t persistent = value_of(o.terminal_persistent);
  if (!(others == vqz::OptionMessage{}) || persistent < 0 || persistent > 2) {
    r.rejected = std::string(kRejectedLoginOption);
  }
  return r;
}

std::string_view login_kind_text(const vqz::LoginRequest& request) {
  switch (request.union_case()) {
    case vqz::LoginRequest::UnionCase::kFileTransfer:
      return "file_transfer";
    case vqz::LoginRequest::UnionCase::kPortForward:
      return "port_forward";
    case vqz::LoginRequest::UnionCase::kViewCamera:
      return "view_camera";
    case vqz::LoginRequest::UnionCase::kTerminal:
      return "terminal";
    case vqz::LoginRequest::UnionCase::kNone:
      break;
  }
  return "remote";
}

std::array<std::uint8_t, 32> login_scope_digest(const vqz::LoginRequest& request) {
  std::vector<std::uint8_t> bytes;
  put_text(bytes, request.my_id);
  put_text(bytes, login_kind_text(request));
  switch (request.union_case()) {
    case vqz::LoginRequest::UnionCase::kFileTransfer:
      put_text(bytes, request.file_transfer().dir);
      bytes.push_back(request.file_transfer().show_hidden ? 1 : 0);
      break;
    case vqz::LoginRequest::UnionCase::kPortForward:
      put_text(bytes, request.port_forward().host);
      put_u32(bytes, static_cast<std::uint32_t>(request.port_forward().port));
      bytes.push_back(request.port_forward().multiplex ? 1 : 0);
      break;
    case vqz::LoginRequest::UnionCase::kTerminal:
      put_text(bytes, request.terminal().service_id);
      break;
    case vqz::LoginRequest::UnionCase::kViewCamera:
    case vqz::LoginRequest::UnionCase::kNone:
      break;
  }
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

}  // namespace libquorvane::server::connection
