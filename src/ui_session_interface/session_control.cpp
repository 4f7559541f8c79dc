#include "src/ui_session_interface/session_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/proto/registry.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"

namespace libquorvane::ui_session_interface {

namespace {

using client::SessionLoginConfig;

constexpr std::string_view kTarget = "libquorvane::ui_session_interface";

std::int64_t monotonic_ms(const Session& s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             s.deps->clock->now().time_since_epoch())
      .count();
}

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    base::proto::fatal("failed to spawn thread");
  }
}

std::string write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::strerror(errno);
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  const int write_errno = written == bytes.size() ? 0 : (errno ? errno : EIO);
  const bool closed = std::fclose(f) == 0;
  if (write_errno) return std::strerror(write_errno);
  if (!closed) return std::strerror(errno);
  return "";
}

}  // namespace

void restart_remote_device(const Session& s) {
  const std::int64_t now = monotonic_ms(s);
  s.core.lc->write([&](SessionLoginConfig& c) {
    c.restarting = true;
    c.restart_time_ms = now;
  });
  vqz::Message msg;
  msg.mut_misc().set_restart_remote_device(true);
  s.core.send_message(std::move(msg));
}

bool is_restarting_remote_device(const Session& s) {
  const auto now = s.deps->clock->now();
  return s.core.lc->read(
      [&](const SessionLoginConfig& c) { return client::restart_in_progress(c, now); });
}

void request_voice_call(const Session& s, const ControlDeps& deps) {
  if (deps.voice_endpoint) spawn_detached([endpoint = deps.voice_endpoint] { endpoint(); });
  s.send_data(client::SessionData::RequestVoiceCall{});
}

void toggle_privacy_mode(const Session& s, std::string_view impl_key, bool on) {
  vqz::Message msg;
  auto& toggle = msg.mut_misc().mut_toggle_privacy_mode();
  toggle.impl_key = std::string(impl_key);
  toggle.on = on;
  s.core.send_message(std::move(msg));
}

void on_printer_selected(const Session& s, const ControlDeps& deps, std::int32_t id,
                         std::string path, std::string printer_name) {
  {
    std::unique_lock lock(s.printer_jobs->mutex);
    s.printer_jobs->printers[id] = std::move(printer_name);
  }
  std::error_code ec;
  const std::filesystem::path temp =
      deps.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : deps.temp_dir;
  const std::filesystem::path to = temp / ("quorvane_printer_" + std::to_string(id));
  client::SessionData::SendFiles item;
  item.path = std::move(path);
  item.to = base::utf8_lossy(to.native());
  item.file_type = 1;
  item.id = id;
  item.file_num = 0;
  item.include_hidden = false;
  item.is_remote = true;
  s.send_data(std::move(item));
}

void update_supported_decodings(const Session& s) {
  vqz::Message msg;
  s.core.lc->write([&](SessionLoginConfig& c) {
    msg.mut_misc().mut_option().supported_decoding = client::supported_decodings_build(c);
  });
  s.core.send_message(std::move(msg));
}

std::array<bool, 4> alternative_codecs(const Session& s) {
  return s.core.lc->read([](const SessionLoginConfig& c) {
    auto excluded = [&](std::string_view name) {
      for (const auto& e : c.codec_exclusions)
        if (e == name) return true;
      return false;
    };
    const bool vp8 = c.supported_encoding && c.supported_encoding->vp8;
    const bool av1 = c.supported_encoding && c.supported_encoding->av1;
    return std::array<bool, 4>{vp8 && !excluded("vp8"), av1 && !excluded("av1"), false, false};
  });
}

std::int32_t version_cmp(std::string_view a, std::string_view b) {
  const std::int64_t d = client::peer_version_number(a) - client::peer_version_number(b);
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(d < lo ? lo : d > hi ? hi : d);
}

std::string handle_screenshot(const ControlDeps& deps, std::string_view action) {
  std::optional<std::vector<std::uint8_t>> image;
  if (deps.screenshots) image = deps.screenshots->take();
  if (!image) return "No cached screenshot";
  if (action.starts_with('1')) {
    if (!deps.clipboard) return "";
    spawn_detached([clipboard = deps.clipboard, bytes = std::move(*image)]() mutable {
      vqz::Clipboard item;
      item.format = vqz::ClipboardFormat::ImagePng;
      item.content = base::proto::Bytes::from_vector(std::move(bytes));
      std::vector<vqz::Clipboard> items;
      items.push_back(std::move(item));
      clipboard->write_local(std::move(items));
    });
    return "";
  }
  if (action.starts_with("0:") && action.size() > 2) {
    const std::string error = write_file(std::string(action.substr(2)), *image);
    if (!error.empty()) LOG_WARN(kTarget, "Screenshot not saved: {}", error);
    return error;
  }
  return "";
}

void refresh_video(const Session& s) {
  vqz::Message msg;
  msg.mut_misc().set_refresh_video(true);
  s.core.send_message(std::move(msg));
}

}  // namespace libquorvane::ui_session_interface
