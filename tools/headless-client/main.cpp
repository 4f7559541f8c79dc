// headless-client: a controlling session without a window, for end-to-end tests and the local
// demo. It connects to a peer by ID through the given ID server and relay, logs in, prints what a
// window would show as JSON lines on standard output and saves decoded frames as PNG files. The
// window's requests come as JSON lines on standard input. See README.md beside this file.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/sodium_ready.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/config/peer_config.h"
#include "src/client/peer_support.h"
#include "src/client/server_choice.h"
#include "src/client/session_start.h"
#include "src/common/transfer_log.h"
#include "src/main/client_wiring.h"
#include "src/main/webrtc_wiring.h"
#include "src/port_forward/listener.h"
#include "tools/headless-client/file_requests.h"
#include "tools/headless-client/forward.h"
#include "tools/headless-client/input_requests.h"
#include "tools/headless-client/outcome.h"
#include "tools/headless-client/script_members.h"

namespace {

namespace fs = std::filesystem;
namespace client = libquorvane::client;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: headless-client --id=PEER_ID --rendezvous=HOST:PORT --key=BASE64 --relay=HOST:PORT\n"
    "                       [--password=TEXT] [--frames=DIR] [--max-frames=N]\n"
    "                       [--close-after-frames=N] [--seconds=N] [--updates=CSV]\n"
    "                       [--mode=file-transfer] [--image-quality=NAME]\n"
    "                       [--custom-image-quality=PERCENT]\n"
    "                       [--clipboard-display=DISPLAY]\n"
    "                       [--forward=LOCAL_PORT:HOST:PORT [--forward-mux=N]]\n";

// One JSON object per line on standard output, whole lines only.
class Output {
 public:
  void line(const json& j) {
    std::lock_guard lock(mutex_);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

Output& out() {
  static Output o;
  return o;
}

// The one ID server named on the command line: no local server is asked, this tool stands alone.
class GivenServer final : public client::ConnectServers {
 public:
  explicit GivenServer(std::string server) : server_(std::move(server)) {}
  bool incoming_only() override { return false; }
  boost::asio::awaitable<std::optional<std::string>> configured_servers() override {
    co_return std::nullopt;
  }
  std::string rendezvous_server() override { return server_; }
  std::vector<std::string> rendezvous_servers() override { return {server_}; }

 private:
  std::string server_;
};

// This tool stands alone: no local server is asked (NAT type unknown, no server test).
class NoLocalServer final : public client::LocalServer {
 public:
  boost::asio::awaitable<std::int32_t> nat_type() override { co_return 0; }
  void test_servers() override {}
};

class PrintingUi final : public client::interfaces::SessionUi {
 public:
  explicit PrintingUi(std::shared_ptr<headless::SessionOutcome> outcome)
      : outcome_(std::move(outcome)) {}

  // What the page does on some of its functions (a restored job), once the session exists.
  void on_call(std::function<void(std::string_view, const json&)> act) {
    std::lock_guard lock(mutex_);
    act_ = std::move(act);
  }
  // What the page does comes first: a script that reads the line and answers it (a
  // "resume_job" after an "addJob") is queued behind it.
  void call(std::string_view name, const json& args) override {
    std::function<void(std::string_view, const json&)> act;
    {
      std::lock_guard lock(mutex_);
      act = act_;
    }
    if (act) act(name, args);
    out().line({{"event", "call"}, {"name", name}, {"args", args}});
    if (name == "updatePi") outcome_->logged_in();
  }
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override {
    out().line(
        {{"event", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", link}});
    if (type == "error") {
      outcome_->error(std::string(title) + ": " + std::string(text));
    } else if (type == "input-password" || type == "re-input-password" || type == "input-2fa" ||
               type.starts_with("terminal-admin-login")) {
      outcome_->prompt();
    }
  }
  // The prompt is the window's usual box; the script on standard input answers it (a new
  // "login" or a "close").
  bool login_prompt(std::string_view error) override {
    out().line({{"event", "login_prompt"}, {"error", error}});
    return client::login_prompt_boxes(*this, error);
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string_view, const json&)> act_;
  std::shared_ptr<headless::SessionOutcome> outcome_;
};

std::optional<std::uint64_t> number_of(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
    return std::nullopt;
  return std::stoull(text);
}

// Prints the failure, if any, and gives the exit status: 1 for a failed session, else 0.
int exit_status(const headless::SessionOutcome& outcome, bool login_required) {
  auto failure = outcome.failure(login_required);
  if (!failure) return 0;
  out().line({{"event", "error"}, {"text", *failure}});
  std::cerr << "headless-client: " << *failure << "\n";
  return 1;
}

// `--image-quality`, `--custom-image-quality`: the peer's stored choice, which the login asks for
// as a window would after the user picked it. False for a name or percentage out of range.
bool store_image_quality(const std::string& id, const std::string& name,
                         const std::string& percent) {
  if (name.empty() && percent.empty()) return true;
  auto config = vqz_common::config::load_peer_config(id);
  if (!percent.empty()) {
    if (!name.empty() && name != "custom") return false;
    auto value = number_of(percent);
    if (!value || *value < 10 || *value > 4095) return false;
    config.image_quality = "custom";
    config.custom_image_quality = {static_cast<std::int32_t>(*value)};
  } else {
    if (!client::image_quality_preset(name) && name != "custom") return false;
    config.image_quality = name;
  }
  vqz_common::config::store_peer_config(config, id);
  return true;
}

bool take(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// Packed RGBA from a decoded picture of any of the decoder's layouts.
std::vector<std::uint8_t> to_rgba(const pixora::common::ImageRgb& image) {
  using pixora::common::ImageFormat;
  const std::size_t bpp = pixora::common::image_format_bytes_per_pixel(image.fmt);
  const std::size_t stride = image.stride();
  std::vector<std::uint8_t> rgba(image.w * image.h * 4);
  if (image.raw.size() < stride * (image.h ? image.h - 1 : 0) + image.w * bpp) return {};
  for (std::size_t y = 0; y < image.h; ++y) {
    const std::uint8_t* row = image.raw.data() + y * stride;
    std::uint8_t* to = rgba.data() + y * image.w * 4;
    for (std::size_t x = 0; x < image.w; ++x) {
      const std::uint8_t* p = row + x * bpp;
      switch (image.fmt) {
        case ImageFormat::kARGB:  // B, G, R, A in memory
          to[0] = p[2], to[1] = p[1], to[2] = p[0];
          break;
        case ImageFormat::kABGR:  // R, G, B, A in memory
          to[0] = p[0], to[1] = p[1], to[2] = p[2];
          break;
        case ImageFormat::kRaw:  // R, G, B in memory
          to[0] = p[0], to[1] = p[1], to[2] = p[2];
          break;
      }
      to[3] = 255;
      to += 4;
    }
  }
  return rgba;
}

// The frame number a test-pattern app draws into the top-left corner of the screen: two rows of
// 24 blocks of 16x16 pixels, row 0 the number (most significant bit first, white is 1), row 1
// its complement. A block's centre is white when R+G+B > 384. -1 when the rows do not agree or
// the picture is too small to hold them.
std::int64_t pattern_counter(const pixora::common::ImageRgb& image) {
  using pixora::common::ImageFormat;
  constexpr std::size_t kBlock = 16, kBits = 24;
  if (image.w < kBlock * kBits || image.h < 2 * kBlock) return -1;
  const std::size_t bpp = pixora::common::image_format_bytes_per_pixel(image.fmt);
  const std::size_t stride = image.stride();
  if (image.raw.size() < stride * (2 * kBlock)) return -1;
  auto white = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = image.raw.data() + y * stride + x * bpp;
    return int(p[0]) + int(p[1]) + int(p[2]) > 384;  // the sum needs no channel order
  };
  std::uint32_t rows[2] = {0, 0};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < kBits; ++i)
      rows[r] = (rows[r] << 1) | (white(i * kBlock + kBlock / 2, r * kBlock + kBlock / 2) ? 1 : 0);
  if (rows[1] != (~rows[0] & ((1u << kBits) - 1))) return -1;
  return rows[0];
}

double monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The presentation time of a frame's last encoded picture, which names it between the stream
// and the decoder; nullopt for a frame without encoded pictures.
std::optional<std::int64_t> last_pts(const vqz::VideoFrame& frame) {
  const vqz::EncodedVideoFrames* frames = nullptr;
  if (frame.has_vp8s())
    frames = &frame.vp8s();
  else if (frame.has_vp9s())
    frames = &frame.vp9s();
  else if (frame.has_av1s())
    frames = &frame.av1s();
  else if (frame.has_h264s())
    frames = &frame.h264s();
  else if (frame.has_h265s())
    frames = &frame.h265s();
  if (!frames || frames->frames.empty()) return std::nullopt;
  return frames->frames.back().pts;
}

// `--updates=CSV`: one row per decoded picture, the columns a stream-measuring script reads:
// when the frame was taken whole from the stream (first and last byte are the same moment
// here: the transport hands on whole messages), the size of the message that carried it, the
// number of rectangles (always 1), the pattern counter read from the decoded pixels, then when it
// was decoded (CLOCK_MONOTONIC seconds).
// A row that does not reach the file (a full disk) is the log's failure, which the client's end
// reports: a shorter file would otherwise pass for a run with fewer pictures.
class UpdateLog {
 public:
  // The system's reason when the file cannot be made or its header does not reach it.
  std::optional<std::string> open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) return std::strerror(errno);
    if (std::fputs("t_first_s,t_last_s,bytes,rects,frame,t_decoded_s\n", file_) < 0 ||
        std::fflush(file_) != 0) {
      const int error = errno;
      std::fclose(file_);
      file_ = nullptr;
      return std::strerror(error);
    }
    return std::nullopt;
  }
  // The first failure of a row or of the closing, if any.
  std::optional<std::string> close() {
    std::lock_guard lock(mutex_);
    if (file_ && std::fclose(file_) != 0) note_failure();
    file_ = nullptr;
    return failure_;
  }

 private:
  struct Arrival {
    double at = 0;
    std::size_t bytes = 0;
  };
  using Key = std::pair<std::int64_t, std::int64_t>;  // display, pts

 public:
  void received(const vqz::VideoFrame& frame, std::size_t bytes) {
    const double at = monotonic_seconds();
    auto pts = last_pts(frame);
    if (!pts) return;
    std::lock_guard lock(mutex_);
    // Frames that never decode (a queue that dropped them) must not pile up.
    if (arrivals_.size() > 4096) arrivals_.erase(arrivals_.begin());
    arrivals_[{frame.display, *pts}] = {at, bytes};
  }
  void decoded(std::size_t display, const vqz::VideoFrame& frame,
               const pixora::common::ImageRgb& image) {
    const double at = monotonic_seconds();
    const std::int64_t counter = pattern_counter(image);
    auto pts = last_pts(frame);
    std::lock_guard lock(mutex_);
    if (!file_) return;
    Arrival arrival{at, 0};
    if (pts) {
      auto it = arrivals_.find({std::int64_t(display), *pts});
      if (it != arrivals_.end()) {
        arrival = it->second;
        arrivals_.erase(arrivals_.begin(), std::next(it));
      }
    }
    if (std::fprintf(file_, "%.6f,%.6f,%zu,1,%lld,%.6f\n", arrival.at, arrival.at, arrival.bytes,
                     static_cast<long long>(counter), at) < 0 ||
        std::fflush(file_) != 0)
      note_failure();
  }

 private:
  void note_failure() {
    if (!failure_)
      failure_ = std::string("rows of the update log were lost: ") + std::strerror(errno);
  }

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::optional<std::string> failure_;
  std::map<Key, Arrival> arrivals_;
};

// The probes of this tool: the echoes of its pings are printed; each frame taken from the stream
// and each decoded image go to the update log when one is written.
class PrintedProbes final : public client::StreamProbes {
 public:
  PrintedProbes(headless::Print print, UpdateLog* log) : print_(std::move(print)), log_(log) {}
  boost::asio::awaitable<void> test_delay(client::SessionLoop& loop, vqz::TestDelay delay,
                                          vqz_common::transport::FramedStream& peer) override {
    return headless::print_ping_echo(loop, std::move(delay), peer, print_);
  }
  void on_video_frame(const vqz::VideoFrame& frame, std::size_t message_bytes) override {
    if (log_) log_->received(frame, message_bytes);
  }
  void on_decoded(std::size_t display, const vqz::VideoFrame& frame,
                  const pixora::common::ImageRgb& image) override {
    if (log_) log_->decoded(display, frame, image);
  }

 private:
  headless::Print print_;
  UpdateLog* log_;
};

// The decoded images, each printed (and saved while `--frames` asks) by `show`.
class PrintedImages final : public client::ImageSink {
 public:
  explicit PrintedImages(std::function<void(std::size_t, const pixora::common::ImageRgb&)> show)
      : show_(std::move(show)) {}
  void on_image(std::size_t display, const pixora::common::ImageRgb& image) override {
    show_(display, image);
  }

 private:
  std::function<void(std::size_t, const pixora::common::ImageRgb&)> show_;
};

// `--clipboard-display`: the clipboard port works on that X display (one of the client's own, as a
// process without a display of its own needs one); the program's clipboard takes its display
// server from the environment on first use, before which this runs.
void use_clipboard_display(const std::string& display) {
  if (display.empty()) return;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  if (!base::sodium_ready()) {
    std::cerr << "libsodium failed to start\n";
    return 1;
  }
  libquorvane::common::install_transfer_log();
  // The session's log, as the program keeps it: files under the HOME the client is given.
  (void)vqz_common::config::init_log("");
  std::string id, password, rendezvous, key, relay, frames_dir,
      max_frames_text = "10", close_after_text, seconds_text, updates_path;
  std::string mode;                            // "file-transfer": a file-transfer session
  std::string forward_text, forward_mux_text;  // a port-forward session instead
  std::string clipboard_display;
  std::string image_quality, custom_image_quality;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (take(arg, "--clipboard-display", clipboard_display) ||
        take(arg, "--image-quality", image_quality) ||
        take(arg, "--custom-image-quality", custom_image_quality))
      continue;
    if (take(arg, "--id", id) || take(arg, "--password", password) ||
        take(arg, "--rendezvous", rendezvous) || take(arg, "--key", key) ||
        take(arg, "--relay", relay) || take(arg, "--frames", frames_dir) ||
        take(arg, "--max-frames", max_frames_text) ||
        take(arg, "--close-after-frames", close_after_text) ||
        take(arg, "--seconds", seconds_text) || take(arg, "--mode", mode) ||
        take(arg, "--updates", updates_path) || take(arg, "--forward", forward_text) ||
        take(arg, "--forward-mux", forward_mux_text))
      continue;
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "headless-client: unknown argument " << arg << "\n" << kUsage;
    return 2;
  }
  const auto max_frames = number_of(max_frames_text);
  const auto close_after =
      close_after_text.empty() ? std::optional<std::uint64_t>(0) : number_of(close_after_text);
  const auto seconds =
      seconds_text.empty() ? std::optional<std::uint64_t>(0) : number_of(seconds_text);
  // Without an ID server and a relay of its own it would reach the build's public ones.
  if (id.empty() || rendezvous.empty() || key.empty() || relay.empty() || !max_frames ||
      !close_after || !seconds) {
    std::cerr << kUsage;
    return 2;
  }
  if (!frames_dir.empty()) {
    std::error_code ec;
    fs::create_directories(frames_dir, ec);
    if (ec) {
      std::cerr << "headless-client: cannot create " << frames_dir << ": " << ec.message() << "\n";
      return 2;
    }
  }

  UpdateLog update_log;
  if (!updates_path.empty()) {
    if (auto failed = update_log.open(updates_path)) {
      std::cerr << "headless-client: cannot write " << updates_path << ": " << *failed << "\n";
      return 2;
    }
  }

  if (!mode.empty() && mode != "file-transfer") {
    std::cerr << kUsage;
    return 2;
  }

  use_clipboard_display(clipboard_display);
  if (!store_image_quality(id, image_quality, custom_image_quality)) {
    std::cerr << kUsage;
    return 2;
  }

  auto outcome = std::make_shared<headless::SessionOutcome>();
  // The client role's objects, as the program builds them; the session window is this tool's.
  // This tool's stream threads, alive until every session and forward on the wiring has ended.
  vqz_common::transport::StreamThreads stream_threads;
  libquorvane::clipboard::SystemClipboard clipboard;
  // The program's connector: the library's own transports over a TLS memory of the process,
  // and WebRTC data channels (offered when the options enable them) as the program makes them.
  vqz_common::transport::TlsMemory tls;
  quorvane::install_webrtc_setup_environment();
  const vqz_common::transport::Connector connector(vqz_common::transport::ConnectTransports{
      .webrtc = &quorvane::webrtc_connect, .tls_memory = &tls});
  const quorvane::ClientWiring wiring(clipboard, connector, stream_threads, tls);
  client::SessionStartOptions options = wiring.session_options();
  options.peer_id = id;
  options.password = password;
  options.key = key;
  if (!mode.empty()) options.mode = "--" + mode;
  auto ui = std::make_shared<PrintingUi>(outcome);
  options.ui = ui;
  options.env.servers = std::make_shared<GivenServer>(rendezvous);
  options.env.connect.relay_server = relay;
  options.env.connect.local_server = std::make_shared<NoLocalServer>();

  if (!forward_text.empty()) {
    auto request = headless::parse_forward(forward_text);
    if (!request || !mode.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    headless::run_forward(std::move(options), *request,
                          libquorvane::port_forward::port_forward_mux_enabled(forward_mux_text),
                          *seconds, outcome, [](const json& j) { out().line(j); });
    // A forward logs in only when a connection comes: only an error it showed is a failure.
    return exit_status(*outcome, false);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::uint64_t decoded = 0, saved = 0;
  std::size_t width = 0, height = 0;
  std::optional<client::Session> session_cell;
  const auto started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_frame_at;

  auto on_image = [&](std::size_t display, const pixora::common::ImageRgb& image) {
    std::uint64_t n = 0;
    bool save = false;
    {
      std::lock_guard lock(mutex);
      n = ++decoded;
      width = image.w;
      height = image.h;
      if (!first_frame_at) first_frame_at = std::chrono::steady_clock::now();
      save = !frames_dir.empty() && saved < *max_frames;
      if (save) ++saved;
    }
    json line = {{"event", "frame"},
                 {"display", display},
                 {"number", n},
                 {"width", image.w},
                 {"height", image.h}};
    if (save) {
      auto png = client::encode_cursor_png(to_rgba(image), image.w, image.h);
      const fs::path path = fs::path(frames_dir) /
                            ("frame-" + std::to_string(display) + "-" + std::to_string(n) + ".png");
      if (png) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
        if (file) line["path"] = path.string();
      }
      if (!line.contains("path")) line["error"] = "the frame could not be saved";
    }
    out().line(line);
    if (*close_after != 0 && n == *close_after) {
      std::lock_guard lock(mutex);
      if (session_cell) session_cell->send_data(client::SessionData::Close{});
    }
  };
  options.on_end = [&](std::uint32_t attempt) {
    out().line({{"event", "end"}, {"attempt", attempt}});
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  };

  options.hooks.images = std::make_shared<PrintedImages>(on_image);
  options.hooks.probes = std::make_shared<PrintedProbes>(
      [](const json& j) { out().line(j); }, updates_path.empty() ? nullptr : &update_log);
  auto started = client::session_start(std::move(options));
  {
    std::lock_guard lock(mutex);
    session_cell = started.session;
  }
  out().line({{"event", "started"}, {"id", started.session.peer_id()}});
  // As the file-transfer page: a job restored from an earlier session is registered paused, and
  // continued at once when the program says so (after a reconnect); a "resume_job" on standard
  // input is the user's continue.
  ui->on_call([session = started.session](std::string_view name, const json& args) {
    if (name == "addJob") headless::add_restored_job(session, args);
  });
  outcome->set_close(
      [session = started.session] { session.send_data(client::SessionData::Close{}); });

  // The window's requests: one JSON object per line.
  std::thread([session = started.session, password, outcome] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.empty()) continue;
      json item = json::parse(text, nullptr, false);
      if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
        out().line({{"event", "script-error"}, {"line", text}});
        continue;
      }
      const std::string type = item["type"];
      if (type == "login") {
        const auto answer = headless::member<std::string>(item, "password", password);
        const auto os_username = headless::member<std::string>(item, "os_username", {});
        const auto os_password = headless::member<std::string>(item, "os_password", {});
        const auto remember = headless::member(item, "remember", false);
        if (!answer || !os_username || !os_password || !remember) {
          out().line({{"event", "script-error"}, {"line", text}});
          continue;
        }
        outcome->answered();
        client::SessionData::Login login;
        login.password = *answer;
        login.os_username = *os_username;
        login.os_password = *os_password;
        login.remember = *remember;
        session.send_data(std::move(login));
      } else if (type == "close") {
        session.send_data(client::SessionData::Close{});
      } else if (type == "refresh") {
        vqz::Message msg;
        msg.mut_misc().set_refresh_video(true);
        session.send_message(std::move(msg));
      } else if (type == "custom_fps" && item.contains("fps") && item["fps"].is_number_integer() &&
                 item["fps"].get<std::int64_t>() >= 0 &&
                 item["fps"].get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) {
        // The frame rate this side asks of the peer's video (the custom quality's rate).
        vqz::Message msg;
        msg.mut_misc().mut_option().custom_fps =
            static_cast<std::int32_t>(item["fps"].get<std::int64_t>());
        session.send_message(std::move(msg));
      } else if (type == "show_remote_cursor" && item.contains("on") && item["on"].is_boolean()) {
        // The window's "show remote cursor" switch: the peer tells where its pointer is.
        vqz::Message msg;
        msg.mut_misc().mut_option().show_remote_cursor = item["on"].get<bool>()
                                                             ? vqz::OptionMessage::BoolOption::Yes
                                                             : vqz::OptionMessage::BoolOption::No;
        session.send_message(std::move(msg));
      } else if (type == "image_quality" && item.contains("name") && item["name"].is_string()) {
        // The user picks a quality for this peer: stored, and a preset goes to the peer.
        session.save_image_quality(item["name"].get<std::string>());
      } else if (type == "custom_image_quality" && item.contains("quality") &&
                 item["quality"].is_number_integer() && item["quality"].get<std::int64_t>() >= 10 &&
                 item["quality"].get<std::int64_t>() <= 4095) {
        session.save_custom_image_quality(
            static_cast<std::int32_t>(item["quality"].get<std::int64_t>()));
      } else if (headless::send_file_request(session, item)) {
        // a request of the file-transfer page
      } else if (type == "record") {
        if (const auto start = headless::member(item, "start", true)) {
          session.send_data(client::SessionData::RecordScreen{*start});
        } else {
          out().line({{"event", "script-error"}, {"line", text}});
        }
      } else if (!headless::send_input_request(session, item,
                                               [](const json& j) { out().line(j); })) {
        out().line({{"event", "script-error"}, {"line", text}});
      }
    }
    // Nothing more can answer a prompt: one that waits now, or comes later, fails the session.
    outcome->input_ended();
  }).detach();

  {
    std::unique_lock lock(mutex);
    if (*seconds == 0) {
      changed.wait(lock, [&] { return ended; });
    } else if (!changed.wait_until(lock, headless::deadline_after_seconds(*seconds),
                                   [&] { return ended; })) {
      lock.unlock();
      out().line({{"event", "time-out"}});
      started.session.send_data(client::SessionData::Close{});
    }
  }
  started.loop.join();
  const auto log_failure = update_log.close();
  int status = exit_status(*outcome, true);
  if (log_failure) {
    out().line({{"event", "error"}, {"text", *log_failure}});
    std::cerr << "headless-client: " << *log_failure << "\n";
    status = 1;
  }

  json figures = {
      {"event", "figures"},
      {"frames_decoded", decoded},
      {"frames_saved", saved},
      {"width", width},
      {"height", height},
      {"seconds",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count()}};
  if (first_frame_at)
    figures["first_frame_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*first_frame_at - started_at).count();
  out().line(figures);
  // Not fflush(nullptr): the script reader holds the lock of standard input while it waits.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
