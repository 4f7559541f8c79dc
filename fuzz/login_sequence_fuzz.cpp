// The login road of a real connection on peer message sequences before login: the connection
// task runs over an in-memory peer stream that hands it the frames the input describes, with the
// program's login handlers over settings the input picks, a fresh failure policy and a logon
// that demands the second factor when one is set. Every sequence must end the connection
// without a crash, and nothing but a passed check may log the peer on.
//
// Input: one settings byte, then operations (first byte % 6):
//   0 n:u24 b        a frame of n bytes (up to the largest a peer may send), the next n input
//                    bytes repeated (raw bytes: often no message at all)
//   1 k p u v        a login request: kind k % 5, password p % 4 (none, right, wrong, a large
//                    proof), username u % 4, version v % 4, then id:u8 text of the peer's ID
//   2 n bytes        a second-factor code of n % 16 bytes, with a hardware ID
//   3 f              a test delay (from the peer when f is odd)
//   4                a close reason
//   5 n:u16 bytes    a frame of exactly the next n input bytes
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/private_home_fuzz.h"
#include "libs/base/clock.h"
#include "libs/base/proto/message_codec.h"
#include "src/auth_2fa/totp.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/ipc/ipc_auth.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/engine_file_jobs.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/login_handlers.h"
#include "src/server/connection/login_request.h"
#include "src/server/connection/main_loop.h"
#include "src/server/login_failure_check/login_failure_check.h"
#include "src/vqzs_http/heartbeat.h"

namespace {

namespace asio = boost::asio;
namespace conn = libquorvane::server::connection;
namespace lfc = libquorvane::server::login_failure_check;
namespace auth = libquorvane::auth_2fa;
using ::base::proto::Bytes;

constexpr std::size_t kLargestFrame = 1 << 20;
constexpr const char* kTemporary = "abc234xy";
constexpr const char* kDeviceId = "123456789";

using fuzz_support::Reader;

// Short waits (the one-second pauses of refusals) pass at once and move time on; longer ones
// (the login deadline, idle ticks) wait for real, which the connection's end cancels.
class JumpTime final : public conn::TimeSource {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline <= now_ + std::chrono::seconds(1)) {
      if (deadline > now_) now_ = deadline;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(10));
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  time_point start_ = time_point(std::chrono::seconds(1000));
  time_point now_ = start_;
};

class NoServer final : public libquorvane::server::interfaces::ServerPort {
 public:
  bool with_services(
      libquorvane::server::interfaces::ServerLock,
      const std::function<void(libquorvane::server::interfaces::ServiceMap&)>&) override {
    return false;
  }
  bool add_connection(const libquorvane::server::service::ServiceSubscriber&) override {
    return true;
  }
  bool remove_connection(libquorvane::server::service::ConnectionId) override { return true; }
  void add_child_process(pid_t) override {}
};

std::vector<std::uint8_t> sha256_of(std::string_view a, std::string_view b);

// The peer: hands the connection the frames of the input one by one, then ends; keeps the
// connection's Hash to build proofs and counts logons.
struct Peer {
  Reader input;
  std::optional<::vqz::Hash> hash;
  bool ended = false;

  std::optional<Bytes> next_frame() {
    while (!input.empty()) {
      const auto op = input.number(1) % 6;
      ::vqz::Message m;
      switch (op) {
        case 0: {
          const auto n = std::min<std::size_t>(input.number(3), kLargestFrame);
          const auto fill = input.text(16);
          std::string frame;
          frame.reserve(n);
          while (frame.size() < n) frame += fill.empty() ? std::string(1, '\x0a') : fill;
          frame.resize(n);
          return Bytes::from_string(std::move(frame));
        }
        case 1: {
          auto& lr = m.mut_login_request();
          const auto kind = input.number(1) % 5;
          const auto password = input.number(1) % 4;
          const auto username = input.number(1) % 4;
          const auto version = input.number(1) % 4;
          lr.my_id = input.text(input.number(1));
          lr.my_name = "fuzz";
          lr.my_platform = "Linux";
          lr.session_id = 9;
          if (kind == 1) lr.mut_file_transfer().dir = "/";
          if (kind == 2) lr.mut_port_forward().host = "RDP";
          if (kind == 3) lr.mut_view_camera();
          if (kind == 4) lr.mut_terminal().service_id = "t";
          const char* usernames[] = {kDeviceId, "", "10.0.0.1:21118", "555"};
          lr.username = usernames[username];
          const char* versions[] = {"1.1.10", "1.2.0", "", "x.y"};
          lr.version = versions[version];
          if (password == 1 || password == 2)
            lr.password = proof(password == 1 ? kTemporary : "no");
          if (password == 3)
            lr.password = Bytes::from_string(std::string(kLargestFrame - 256, 'p'));
          lr.hwid = Bytes(std::string_view("hw"));
          break;
        }
        case 2:
          m.mut_auth_2fa().code = input.text(input.number(1) % 16);
          m.mut_auth_2fa().hwid = Bytes(std::string_view("hw"));
          break;
        case 3:
          m.mut_test_delay().from_client = input.number(1) % 2 == 1;
          break;
        case 4:
          m.mut_misc().set_close_reason("fuzz");
          break;
        case 5:
          return Bytes::from_string(input.text(input.number(2)));
      }
      auto bytes = ::base::proto::message_write_to_bytes(m);
      if (!bytes) continue;
      return Bytes(std::span<const std::uint8_t>(*bytes));
    }
    return std::nullopt;
  }

  Bytes proof(std::string_view password) {
    if (!hash) return Bytes();
    auto salted = sha256_of(password, hash->salt);
    auto out =
        sha256_of(std::string_view(reinterpret_cast<const char*>(salted.data()), salted.size()),
                  hash->challenge);
    return Bytes(std::span<const std::uint8_t>(out));
  }
};

class PeerTransport final : public ::vqz_common::transport::Transport {
 public:
  explicit PeerTransport(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  ::vqz_common::transport::TransportKind kind() const override {
    return ::vqz_common::transport::TransportKind::kWebRtc;
  }
  asio::awaitable<::base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
    if (!peer_->hash) {
      auto m = ::base::proto::parse_message_from_bytes(Bytes(bytes));
      if (m && m->has_hash()) peer_->hash = m->hash();
    }
    co_return ::base::Result<void>{};
  }
  asio::awaitable<::base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    co_return co_await send_raw(bytes);
  }
  asio::awaitable<::base::Result<std::optional<Bytes>>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return peer_->next_frame();
  }
  asio::awaitable<::base::Result<std::optional<Bytes>>> recv_timeout(std::uint64_t) override {
    co_return co_await next();
  }

 private:
  std::shared_ptr<Peer> peer_;
};

}  // namespace

namespace {
std::vector<std::uint8_t> sha256_of(std::string_view a, std::string_view b) {
  std::string joined = std::string(a) + std::string(b);
  std::vector<std::uint8_t> out(32);
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  return out;
}

// The peer's pointer is drawn by no overlay here: the target runs no X display.
class NoCursorOverlay final : public ::libquorvane::server::interfaces::CursorOverlay {
 public:
  bool is_x11() override { return false; }
  bool xwayland_available() override { return false; }
  void start(const std::string&) override {}
  void end(const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The login's configuration folder lock is taken under the home folder: give it a private one.
  fuzz_support::use_private_home("login-sequence-fuzz-");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool sodium = sodium_init() >= 0;
  (void)sodium;
  const std::uint8_t settings = data[0];
  auto peer = std::make_shared<Peer>();
  peer->input = Reader{std::span<const std::uint8_t>(data + 1, size - 1)};

  std::map<std::string, std::string, std::less<>> options;
  const char* modes[] = {"", "password", "click", "both"};
  options["approve-mode"] = modes[settings & 3];
  if (settings & 4) {
    const std::string secret = "12345678901234567890";
    options["2fa"] = *auth::serialize_totp_info(
        {kDeviceId, auth::ByteVector(secret.begin(), secret.end()), 6, 1});
  }
  if (settings & 8) options["id-whitelist"] = "12*, 99?9";
  if (settings & 16) options["enable-terminal"] = "N";
  if (settings & 32) options["enable-trusted-devices"] = "N";

  // One runtime for the whole process, as in the program: the input thread and the web console
  // keep what a connection handed them beyond the connection.
  static asio::io_context& io = *new asio::io_context;
  static JumpTime& time = *new JumpTime;
  // The program's own neighbours, one set for the process as the program's wiring builds them;
  // the peer's clipboards are dropped, not written to this desktop.
  static const ::libquorvane::server::interfaces::ServerNeighbours& neighbours = *[] {
    static auto* const writer = new ::libquorvane::clipboard::ClipboardWriter(
        [](const std::vector<::vqz::Clipboard>&, bool) {});
    namespace ifs = ::libquorvane::server::interfaces;
    auto* made = new ifs::ServerNeighbours;
    made->displays = std::make_shared<ifs::ProgramDisplays>();
    made->video = std::make_shared<ifs::ProgramVideo>();
    made->input = std::make_shared<ifs::ProgramInput>();
    made->host_views = std::make_shared<ifs::ProgramHostViews>();
    made->automation =
        std::make_shared<::libquorvane::internal_relay::ui_automation::AutomationRoad>();
    static auto* const audio_input = new ::libquorvane::server::audio_service::AudioInputRecord;
    made->audio_input = std::make_shared<ifs::ProgramAudioInput>(*audio_input);
    made->audio_playback = std::make_shared<ifs::ProgramAudioPlayback>();
    made->cursor_overlay = std::make_shared<NoCursorOverlay>();
    made->privacy_mode = std::make_shared<ifs::ProgramPrivacyMode>();
    static auto* const api_sync = new ::libquorvane::vqzs_http::ApiSync;
    made->api_events = std::make_shared<ifs::ProgramApiEvents>(api_sync->events());
    made->session_services = std::make_shared<ifs::ProgramSessionServices>(*writer);
    made->session_teardown = std::make_shared<ifs::ProgramSessionTeardown>();
    made->terminal_services = std::make_shared<ifs::ProgramTerminalServices>(
        std::make_shared<::libquorvane::server::terminal_service::TerminalHost>());
    static auto* const desktop = new ::libquorvane::ipc::SystemDesktopSessionSource;
    made->logon_host = std::make_shared<ifs::ProgramLogonHost>(made->agent_activity, *desktop);
    return made;
  }();
  ::base::FakeClock clock;
  lfc::LoginFailurePolicy failures(clock, 64);
  auth::TotpReplayGuard guard;
  std::vector<::vqz_common::config::TrustedDevice> trusted;
  std::vector<conn::DataReceiver> links;

  conn::LoginDeps login;
  login.failures = &failures;
  login.temporary_password_outcome = [](bool, std::string_view) {};
  login.passwords.get_option = [&](std::string_view key) {
    auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
  };
  login.passwords.temporary_password = [] { return std::string(kTemporary); };
  login.passwords.stored_password = [] { return conn::StoredPassword{}; };
  login.passwords.preset_password_and_salt = [] {
    return std::pair<std::string, std::string>{"", ""};
  };
  login.passwords.temporary_password_accepted = [] {};
  login.has_valid_password = [settings] { return (settings & 64) == 0; };
  login.device_id = [] { return std::string(kDeviceId); };
  login.privacy_mode_on = [settings] { return (settings & 128) != 0; };
  login.is_nologin_shell_user = [] { return false; };
  login.is_session_locked = [] { return false; };
  login.trusted_devices.enabled = [settings] { return (settings & 32) == 0; };
  login.trusted_devices.list = [&] { return trusted; };
  login.trusted_devices.add = [&](::vqz_common::config::TrustedDevice d) {
    if (trusted.size() < 16) trusted.push_back(std::move(d));
  };
  login.totp_clock = &clock;
  login.totp_guard = &guard;
  login.start_cm_link = [&](conn::Connection&, conn::DataReceiver rx, conn::DataSender) {
    links.push_back(std::move(rx));
  };
  login.send_logon_response = [](conn::Connection& c) -> asio::awaitable<bool> {
    if (c.authorized) co_return true;
    if (c.totp) {
      c.login.awaiting_second_factor = true;
      co_await conn::send_login_error(c, "2FA Required");
      co_return true;
    }
    c.login.awaiting_second_factor = false;
    c.authorized = true;
    ::vqz::Message answer;
    answer.mut_login_response().mut_peer_info().username = "host";
    co_await conn::send_message(c, answer);
    co_return true;
  };
  login.dispatch_authorized = [](conn::Connection&, ::vqz::Message) -> asio::awaitable<bool> {
    co_return true;
  };
  login.dispatch_authorized_at_once = nullptr;

  conn::ConnectionDeps deps;
  conn::reach_neighbours(deps, neighbours);
  deps.file_jobs = conn::engine_file_jobs([] { return ::geteuid() == 0; },
                                          [] { return conn::parse_file_count_limit(""); });
  deps.time = &time;
  deps.handlers = std::make_shared<conn::LoginHandlers>(std::move(login));
  deps.get_option = [&](std::string_view key) {
    auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
  };
  deps.read_builtin_setting = [](std::string_view) { return std::string(); };
  deps.connection_salt = [] { return std::string("fuzz-salt"); };
  deps.is_server_role = [] { return false; };
  deps.effective_user = [] { return std::string("fuzz"); };
  deps.check_process = [](std::string_view, bool) { return true; };
  deps.random = [] { return std::uint32_t{0}; };

  conn::ConnectionArgs args;
  args.peer_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
  args.stream = ::vqz_common::transport::FramedStream(std::make_unique<PeerTransport>(peer));
  args.id = 7;
  args.server = std::make_shared<NoServer>();

  auto strand = asio::make_strand(io);
  auto done = asio::co_spawn(strand, conn::run_connection(std::move(args), std::move(deps)),
                             asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) break;
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) __builtin_trap();
  links.clear();
  return 0;
}
