// What a logged-in peer does, end to end through the per-user server ("--server") as a real
// process: the server runs as an account that is not root, beside a stand-in connection manager
// of that account (fake-cm), registered with the test ID server and reached through its relay
// (the program keeps direct TCP access off). A file-transfer session lists folders through the
// manager and uploads into it: the blocks reach the manager byte for byte, each as a value and a
// raw frame; the manager switching the `file` permission off makes the next download and upload
// block fail. Chat travels both ways and a voice call is answered through the manager in a
// camera session; a port-forward session carries bytes both ways to its target. Run as root, the
// server reads nothing for the peer itself: the desktop user's manager does. A terminal session
// that sends what its kind may not ends, with the close option, with "Connection not allowed";
// without it the session goes on and one scope alarm reaches the API server (a local HTTP
// server), as an upload's file audit does (both shown against the server library in this
// process, as the program posts no API reports). Each test runs in namespaces of its own
// (server_e2e_fixture.h).
#include <sodium.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/hex_text.h"
#include "libs/base/proto/debug_form.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/internal_relay/remote_quit.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_auth.h"
#include "src/server/connection/audit_http_test_support.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/peer_listener_test_support.h"
#include "tests/e2e/in_process_server.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/fake_cm.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
namespace ipc = libquorvane::ipc;
using peer_exchange::chat_message;
using peer_exchange::is_chat;
using peer_exchange::receive_until;
using peer_exchange::send;
using vqz_common::transport::FramedStream;

constexpr std::string_view kPassword = "e2e-Secret-1";
constexpr std::string_view kSalt = "saltsaltsalt";

enum class Kind { kFileTransfer, kViewCamera, kTerminal, kPortForward };

std::string json_of(ipc::Data value) { return ipc::encode_data(value); }

// Reads the Hash, logs in with the permanent password as a session of `kind` and returns the
// LoginResponse (none when it did not come).
// `target` names the forwarded port of a port-forward session, `dir` a file transfer's folder.
asio::awaitable<std::optional<vqz::LoginResponse>> log_in(FramedStream& stream, std::string id,
                                                          Kind kind, std::string dir,
                                                          int target = 0) {
  peer_exchange::SessionKind session;
  switch (kind) {
    case Kind::kPortForward: {
      vqz::PortForward forward;
      forward.host = "127.0.0.1";
      forward.port = target;
      session = forward;
      break;
    }
    case Kind::kFileTransfer: {
      vqz::FileTransfer transfer;
      transfer.dir = dir;
      session = transfer;
      break;
    }
    case Kind::kViewCamera:
      session = vqz::ViewCamera{};
      break;
    case Kind::kTerminal:
      session = vqz::Terminal{};
      break;
  }
  return peer_exchange::log_in(stream, std::move(id), std::move(session), std::string(kPassword));
}

bool is_close_reason(const vqz::Message& m) { return m.has_misc() && m.misc().has_close_reason(); }
bool is_listing(const vqz::Message& m) {
  return m.has_file_response() && m.file_response().has_dir();
}
bool answers_job(const vqz::Message& m, std::int32_t id) {
  if (!m.has_file_response()) return false;
  const auto& r = m.file_response();
  return (r.has_dir() && r.dir().id == id) || (r.has_error() && r.error().id == id) ||
         (r.has_block() && r.block().id == id) || (r.has_done() && r.done().id == id);
}

vqz::Message read_dir(const std::string& path) {
  vqz::Message m;
  m.mut_file_action().mut_read_dir().path = path;
  return m;
}

// The names and sizes of a listing's entries.
std::map<std::string, std::uint64_t> entries_of(const vqz::FileDirectory& dir) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : dir.entries) out[e.name] = e.size;
  return out;
}

// The values the manager received, decoded, each with the raw frame that followed it (empty
// when none did).
struct Received {
  ipc::Data value;
  std::string raw_hex;
};
std::vector<Received> received_values(const std::vector<std::string>& records) {
  std::vector<Received> out;
  for (const std::string& line : records) {
    if (line.starts_with("value ")) {
      auto value = ipc::decode_data(std::string_view(line).substr(6));
      if (value) out.push_back({std::move(*value), {}});
    } else if (line.starts_with("raw ") && !out.empty()) {
      out.back().raw_hex = line.substr(4);
    }
  }
  return out;
}

template <class T>
std::vector<std::pair<const T*, std::string>> fs_requests(const std::vector<Received>& values) {
  std::vector<std::pair<const T*, std::string>> out;
  for (const auto& r : values) {
    if (const auto* fs = r.value.get<ipc::data::FS>()) {
      if (const auto* request = std::get_if<T>(&fs->value.value))
        out.emplace_back(request, r.raw_hex);
    }
  }
  return out;
}

template <class T>
std::vector<const T*> values_of(const std::vector<Received>& values) {
  std::vector<const T*> out;
  for (const auto& r : values) {
    if (const auto* v = r.value.get<T>()) out.push_back(v);
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A server beside a stand-in connection manager of the desktop user (uid 65534), run as that
// user (RegisteredUserServerTest) or as root (RegisteredServerTest).
template <class Base>
class DispatchFixture : public Base {
 protected:
  static constexpr uid_t kDesktopUser = 65534;

  // Starts the manager with `script`, then the server (permanent password, `options` beside) with
  // a small file tree in its HOME; id_ is the ID to dial. `more_files` runs once the tree is made.
  void start(std::vector<std::string> script, std::map<std::string, std::string> options = {},
             std::function<void()> more_files = {}) {
    record_ = this->home_->root() / "cm-record.txt";
    test_support::FakeCmOptions cm_options;
    cm_options.app_name = std::string(libquorvane::common::kAppName);
    cm_options.record = record_;
    cm_options.script = std::move(script);
    cm_options.uid = kDesktopUser;
    cm_.emplace(std::move(cm_options));
    ASSERT_TRUE(cm_->wait_ready()) << ::testing::PrintToString(cm_->records());
    tree_ = this->home_->home() / "files";
    options["verification-method"] = "use-permanent-password";
    this->start_registered(std::move(options), [this, &more_files] {
      EXPECT_TRUE(base::write_file_atomic(
          this->home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal.toml",
          "password = '" + std::string(kPassword) + "'\nsalt = '" + std::string(kSalt) + "'\n"));
      fs::create_directories(tree_ / "sub");
      EXPECT_TRUE(base::write_file_atomic(tree_ / "a.txt", "hello"));
      EXPECT_TRUE(base::write_file_atomic(tree_ / ".hidden", "h"));
      EXPECT_TRUE(base::write_file_atomic(tree_ / "sub" / "b.bin", std::string(1000, 'b')));
      if (more_files) more_files();
    });
    ASSERT_FALSE(this->id_.empty()) << this->diagnostics();
  }

  std::vector<Received> cm_values() const { return received_values(cm_->records()); }

  std::string cm_diagnostics() const {
    return ::testing::PrintToString(cm_->records()) + "\n" + this->diagnostics();
  }

  fs::path record_;
  fs::path tree_;
  std::optional<test_support::FakeCm> cm_;
};

using ConnectionDispatchTest = DispatchFixture<RegisteredUserServerTest>;

TEST_F(ConnectionDispatchTest, ListingsComeFromTheManagerAndAnUploadReachesItByteForByte) {
  start({"answer-fs"});
  // Larger than the bytes the connection lets wait for the manager at once (8 MiB): it passes
  // alone.
  const std::vector<std::uint8_t> plain = random_bytes(9 * 1024 * 1024 + 1, 1);
  const std::vector<std::uint8_t> second = random_bytes(64 * 1024, 2);
  std::vector<std::uint8_t> doubled = second;
  doubled.insert(doubled.end(), second.begin(), second.end());
  const std::vector<std::uint8_t> packed = vqz_common::compress::compress(doubled);
  ASSERT_FALSE(packed.empty());

  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::optional<vqz::Message> first_listing;
    std::optional<vqz::Message> sub_listing;
    bool sent = false;
  };
  const auto finished = [](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.find("\"WriteDone\"") != std::string::npos) return true;
    }
    return false;
  };
  const std::function<bool()> manager_has_all = [&] { return cm_->wait_for(finished, 0s); };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o =
      run([](test_rendezvous::TestPeer& peer, std::string id, fs::path tree,
             const std::vector<std::uint8_t>& plain, const std::vector<std::uint8_t>& packed,
             const std::function<bool()>& manager_has_all) -> asio::awaitable<Outcome> {
        Outcome o;
        auto connection = co_await peer.connect(id);
        if (!connection) co_return o;
        auto& stream = connection->stream;
        o.login = co_await log_in(stream, id, Kind::kFileTransfer, tree.string());
        if (!o.login || !o.login->has_peer_info()) co_return o;
        // The session starts in the requested folder, listed by the manager.
        o.first_listing = co_await receive_until(stream, is_listing);
        if (!co_await send(stream, read_dir((tree / "sub").string()))) co_return o;
        o.sub_listing = co_await receive_until(stream, is_listing);

        vqz::Message receive;
        auto& r = receive.mut_file_action().mut_receive();
        r.id = 9;
        r.path = (tree / "up").string();
        auto& file = r.files.emplace_back();
        file.name = "u.bin";
        file.size = plain.size() + 128 * 1024;
        file.modified_time = 1700000000;
        r.total_size = file.size;
        vqz::Message block;
        auto& b = block.mut_file_response().mut_block();
        b.id = 9;
        b.file_num = 0;
        b.data = base::proto::Bytes(std::span<const std::uint8_t>(plain));
        vqz::Message compressed;
        auto& c = compressed.mut_file_response().mut_block();
        c.id = 9;
        c.file_num = 0;
        c.data = base::proto::Bytes(std::span<const std::uint8_t>(packed));
        c.compressed = true;
        vqz::Message done;
        done.mut_file_response().mut_done().id = 9;
        o.sent = co_await send(stream, receive) && co_await send(stream, block) &&
                 co_await send(stream, compressed) && co_await send(stream, done);
        // Stays until the manager has it all (at most 20 s: a loaded machine may take seconds).
        for (int i = 0; i < 100 && !manager_has_all(); ++i) {
          co_await receive_until(
              stream, [](const auto&) { return false; }, nullptr, 200);
        }
        co_return o;
      }(peer, id_, tree_, plain, packed, manager_has_all));

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  ASSERT_TRUE(o.first_listing) << cm_diagnostics();
  EXPECT_EQ(o.first_listing->file_response().dir().path, tree_.string());
  EXPECT_EQ(entries_of(o.first_listing->file_response().dir()),
            (std::map<std::string, std::uint64_t>{{"a.txt", 5}, {"sub", 0}}));
  ASSERT_TRUE(o.sub_listing) << cm_diagnostics();
  EXPECT_EQ(entries_of(o.sub_listing->file_response().dir()),
            (std::map<std::string, std::uint64_t>{{"b.bin", 1000}}));
  ASSERT_TRUE(o.sent);

  ASSERT_TRUE(cm_->wait_for(finished, 15s)) << cm_diagnostics();
  const auto values = cm_values();
  const auto reads = fs_requests<ipc::fs::ReadDir>(values);
  ASSERT_EQ(reads.size(), 2u) << cm_diagnostics();
  EXPECT_EQ(reads[0].first->dir, tree_.string());
  EXPECT_EQ(reads[1].first->dir, (tree_ / "sub").string());
  const auto writes = fs_requests<ipc::fs::NewWrite>(values);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first->id, 9);
  EXPECT_EQ(writes[0].first->path, (tree_ / "up").string());
  ASSERT_EQ(writes[0].first->files.size(), 1u);
  EXPECT_EQ(writes[0].first->files[0].first, "u.bin");
  const auto blocks = fs_requests<ipc::fs::WriteBlock>(values);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first->id, 9);
  EXPECT_FALSE(blocks[0].first->compressed);
  EXPECT_TRUE(blocks[0].first->data.bytes.empty());
  EXPECT_TRUE(blocks[0].second == base::hex_text(plain)) << "the plain block changed on its way";
  EXPECT_TRUE(blocks[1].first->compressed);
  EXPECT_TRUE(blocks[1].second == base::hex_text(packed)) << "the packed block changed on its way";
  const auto dones = fs_requests<ipc::fs::WriteDone>(values);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].first->id, 9);
}

TEST_F(ConnectionDispatchTest, TheManagerSwitchingFileOffRefusesTheNextDownloadAndUploadBlock) {
  // A listing of "sub" is the manager's cue to switch the permission off.
  start({"answer-fs",
         "on /sub\" send " + json_of(ipc::Data{ipc::data::SwitchPermission{"file", false}})});
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::optional<vqz::Message> before;
    std::optional<vqz::Message> switched;
    std::optional<vqz::Message> after;
    std::optional<vqz::Message> block_refused;
  };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id,
                     fs::path tree) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    o.login = co_await log_in(stream, id, Kind::kFileTransfer, tree.string());
    if (!o.login || !o.login->has_peer_info()) co_return o;
    co_await receive_until(stream, is_listing);
    const auto download = [&tree](std::int32_t id) {
      vqz::Message m;
      auto& s = m.mut_file_action().mut_send();
      s.id = id;
      s.path = (tree / "a.txt").string();
      return m;
    };
    if (!co_await send(stream, download(1))) co_return o;
    o.before = co_await receive_until(
        stream, [](const auto& m) { return answers_job(m, 1); }, nullptr, 5000);
    if (!co_await send(stream, read_dir((tree / "sub").string()))) co_return o;
    o.switched = co_await receive_until(stream, [](const vqz::Message& m) {
      return m.has_misc() && m.misc().has_permission_info() &&
             m.misc().permission_info().permission == vqz::PermissionInfo_Permission::File;
    });
    if (!co_await send(stream, download(2))) co_return o;
    o.after = co_await receive_until(stream, [](const auto& m) { return answers_job(m, 2); });
    vqz::Message block;
    block.mut_file_response().mut_block().id = 3;
    block.mut_file_response().mut_block().data = base::proto::Bytes(std::string_view("upload"));
    if (!co_await send(stream, block)) co_return o;
    o.block_refused =
        co_await receive_until(stream, [](const auto& m) { return answers_job(m, 3); });
    co_return o;
  }(peer, id_, tree_));

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  constexpr std::string_view kRefused = "No permission of file transfer";
  if (o.before) {
    EXPECT_FALSE(o.before->file_response().has_error() &&
                 o.before->file_response().error().error == kRefused);
  }
  ASSERT_TRUE(o.switched) << cm_diagnostics();
  EXPECT_FALSE(o.switched->misc().permission_info().enabled);
  ASSERT_TRUE(o.after) << cm_diagnostics();
  ASSERT_TRUE(o.after->file_response().has_error()) << base::proto::debug_string(*o.after);
  EXPECT_EQ(o.after->file_response().error().error, kRefused);
  // The peer's upload block is refused too, and never reaches the manager.
  ASSERT_TRUE(o.block_refused) << cm_diagnostics();
  ASSERT_TRUE(o.block_refused->file_response().has_error());
  EXPECT_EQ(o.block_refused->file_response().error().error, kRefused);
  EXPECT_TRUE(wait_log("Change permission file -> false")) << diagnostics();
  const auto values = cm_values();
  EXPECT_TRUE(fs_requests<ipc::fs::WriteBlock>(values).empty()) << cm_diagnostics();
  EXPECT_TRUE(fs_requests<ipc::fs::ReadFile>(values).empty()) << cm_diagnostics();
}

TEST_F(ConnectionDispatchTest, ChatTravelsBothWaysAndAVoiceCallIsAnsweredThroughTheManager) {
  start({"on \"t\":\"ChatMessage\" send " +
             json_of(ipc::Data{ipc::data::ChatMessage{"hello from the desktop"}}),
         "on \"t\":\"VoiceCallIncoming\" send " +
             json_of(ipc::Data{ipc::data::VoiceCallResponse{true}})});
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::optional<vqz::Message> chat;
    std::optional<vqz::Message> voice;
  };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    o.login = co_await log_in(stream, id, Kind::kViewCamera, "");
    if (!o.login || !o.login->has_peer_info()) co_return o;
    if (!co_await send(stream, chat_message("hello from the peer"))) co_return o;
    o.chat = co_await receive_until(
        stream, [](const auto& m) { return is_chat(m, "hello from the desktop"); });
    vqz::Message call;
    call.mut_voice_call_request().req_timestamp = 1234;
    call.mut_voice_call_request().is_connect = true;
    if (!co_await send(stream, call)) co_return o;
    o.voice =
        co_await receive_until(stream, [](const auto& m) { return m.has_voice_call_response(); });
    co_return o;
  }(peer, id_));

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  EXPECT_TRUE(o.chat) << cm_diagnostics();
  ASSERT_TRUE(o.voice) << cm_diagnostics();
  EXPECT_TRUE(o.voice->voice_call_response().accepted);
  EXPECT_EQ(o.voice->voice_call_response().req_timestamp, 1234);
  EXPECT_GT(o.voice->voice_call_response().ack_timestamp, 0);

  const auto values = cm_values();
  const auto chats = values_of<ipc::data::ChatMessage>(values);
  ASSERT_EQ(chats.size(), 1u) << cm_diagnostics();
  EXPECT_EQ(chats[0]->text, "hello from the peer");
  EXPECT_EQ(values_of<ipc::data::VoiceCallIncoming>(values).size(), 1u) << cm_diagnostics();
  EXPECT_TRUE(cm_->wait_for([](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.find("\"StartVoiceCall\"") != std::string::npos) return true;
    }
    return false;
  })) << cm_diagnostics();
}

// A TCP service on loopback that sends back whatever one client sends it.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(client_, ec);
      if (ec) return;
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const std::size_t n = client_.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        asio::write(client_, asio::buffer(buffer.data(), n), ec);
        if (ec) break;
      }
    });
  }
  ~EchoServer() {
    // Wakes the blocked accept or read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (client_.is_open()) ::shutdown(client_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket client_{io_};
  std::thread thread_;
};

// The per-user server started by the managed service would be started again at once: a peer's
// quit is refused with the service's text, to an agent as to a person, and the session goes on
// (a second request is answered the same way).
TEST_F(ConnectionDispatchTest, AQuitOfTheServerIsRefusedWithTheServicesTextAndTheSessionGoesOn) {
  start({});
  for (const bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "person");
    struct Outcome {
      std::optional<vqz::LoginResponse> login;
      std::vector<vqz::Message> boxes;
    };
    test_rendezvous::TestPeer peer(peer_settings());
    Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id, std::string dir,
                       bool agent) -> asio::awaitable<Outcome> {
      Outcome o;
      auto connection = co_await peer.connect(id);
      if (!connection) co_return o;
      auto& stream = connection->stream;
      vqz::FileTransfer transfer;
      transfer.dir = dir;
      o.login = co_await peer_exchange::log_in(stream, id, transfer, std::string(kPassword), 10000,
                                               agent);
      if (!o.login || !o.login->has_peer_info()) co_return o;
      for (int i = 0; i < 2; ++i) {
        vqz::Message quit;
        quit.mut_misc().set_quit_host(true);
        if (!co_await send(stream, quit)) co_return o;
        auto box =
            co_await receive_until(stream, [](const auto& m) { return m.has_message_box(); });
        if (!box) co_return o;
        o.boxes.push_back(std::move(*box));
      }
      co_return o;
    }(peer, id_, tree_.string(), agent));

    ASSERT_TRUE(o.login && o.login->has_peer_info())
        << (o.login ? o.login->error() : "<no answer>") << "\n"
        << cm_diagnostics();
    ASSERT_EQ(o.boxes.size(), 2u) << cm_diagnostics();
    for (const auto& box : o.boxes) {
      EXPECT_EQ(box.message_box().msgtype, "custom-error");
      EXPECT_EQ(box.message_box().title, "Pelvantor beenden");
      EXPECT_EQ(box.message_box().text, libquorvane::internal_relay::kQuitRefusedAsService);
      EXPECT_EQ(box.message_box().link, "");
    }
  }
}

TEST_F(ConnectionDispatchTest, APortForwardSessionCarriesBytesBothWaysToItsTarget) {
  EchoServer target;
  start({});
  const std::vector<std::uint8_t> bytes = random_bytes(256 * 1024, 3);
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::vector<std::uint8_t> echoed;
  };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id, int port,
                     const std::vector<std::uint8_t>& bytes) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    o.login = co_await log_in(stream, id, Kind::kPortForward, "", port);
    if (!o.login || !o.login->has_peer_info()) co_return o;
    // From here the session's frames carry the forwarded bytes (still sealed).
    constexpr std::size_t kChunk = 60 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      if (!co_await stream.send(std::span<const std::uint8_t>(bytes.data() + at, n))) co_return o;
    }
    while (o.echoed.size() < bytes.size()) {
      auto frame = co_await stream.recv_timeout(10000);
      if (!frame || !*frame) break;
      const auto view = (*frame)->view();
      o.echoed.insert(o.echoed.end(), view.begin(), view.end());
    }
    co_return o;
  }(peer, id_, target.port(), bytes));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  EXPECT_FALSE(o.login->peer_info().features->port_forward_mux);
  EXPECT_EQ(o.echoed.size(), bytes.size()) << diagnostics();
  EXPECT_TRUE(o.echoed == bytes) << "the forwarded bytes changed on their way";
  EXPECT_TRUE(wait_log("Running port forwarding loop")) << diagnostics();
  EXPECT_TRUE(wait_log("Stream reset by the peer")) << diagnostics();
}

// The server as root: the desktop user (uid 65534, the manager's) is the one that logind's record
// of the seat names, given in the test's mount namespace.
class ConnectionDispatchAsRootTest : public DispatchFixture<RegisteredServerTest> {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path seats = fs::path(libquorvane::ipc::kLogindSeat0Record).parent_path();
    ASSERT_TRUE(fs::is_directory(seats)) << seats;
    ASSERT_EQ(::mount("tmpfs", seats.c_str(), "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(base::write_file_atomic(libquorvane::ipc::kLogindSeat0Record,
                                        "ACTIVE_UID=" + std::to_string(kDesktopUser) + "\n"));
    ::chmod(libquorvane::ipc::kLogindSeat0Record, 0644);
  }
};

// What the peer got for job `id` up to its done or error (at most 10 s).
asio::awaitable<std::vector<vqz::Message>> job_answers(FramedStream& stream, std::int32_t id) {
  std::vector<vqz::Message> out;
  for (;;) {
    auto m = co_await receive_until(stream, [id](const auto& m) { return answers_job(m, id); });
    if (!m) co_return out;
    out.push_back(std::move(*m));
    const auto& r = out.back().file_response();
    if (r.has_done() || r.has_error()) co_return out;
  }
}

TEST_F(ConnectionDispatchAsRootTest, ReadsForThePeerGoThroughTheManagerWithTheDesktopUsersRights) {
  start({"answer-fs"}, {}, [this] {
    // The desktop user may read the tree but not the file only root may read.
    for (const fs::path& dir : {home_->root(), home_->home(), tree_, tree_ / "sub"}) {
      ::chmod(dir.c_str(), 0755);
    }
    ::chmod((tree_ / "a.txt").c_str(), 0644);
    EXPECT_TRUE(base::write_file_atomic(tree_ / "secret.txt", "only for root"));
    ::chmod((tree_ / "secret.txt").c_str(), 0600);
  });
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::vector<vqz::Message> readable;
    std::vector<vqz::Message> secret;
  };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id,
                     fs::path tree) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    o.login = co_await log_in(stream, id, Kind::kFileTransfer, tree.string());
    if (!o.login || !o.login->has_peer_info()) co_return o;
    co_await receive_until(stream, is_listing);
    const auto download = [&tree](std::int32_t id, const char* name) {
      vqz::Message m;
      auto& s = m.mut_file_action().mut_send();
      s.id = id;
      s.path = (tree / name).string();
      return m;
    };
    if (!co_await send(stream, download(5, "a.txt"))) co_return o;
    o.readable = co_await job_answers(stream, 5);
    if (!co_await send(stream, download(6, "secret.txt"))) co_return o;
    o.secret = co_await job_answers(stream, 6);
    co_return o;
  }(peer, id_, tree_));

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  // The readable file: its listing, its bytes and its end, as the manager read them.
  ASSERT_EQ(o.readable.size(), 3u) << cm_diagnostics();
  ASSERT_TRUE(o.readable[0].file_response().has_dir());
  ASSERT_EQ(o.readable[0].file_response().dir().entries.size(), 1u);
  EXPECT_EQ(o.readable[0].file_response().dir().entries[0].size, 5u);
  ASSERT_TRUE(o.readable[1].file_response().has_block());
  EXPECT_EQ(o.readable[1].file_response().block().data.to_string(), "hello");
  EXPECT_TRUE(o.readable[2].file_response().has_done());
  // The file only root may read stays unread: the manager, as the desktop user, may not.
  ASSERT_FALSE(o.secret.empty()) << cm_diagnostics();
  ASSERT_TRUE(o.secret.back().file_response().has_error()) << cm_diagnostics();
  EXPECT_EQ(o.secret.back().file_response().error().error, std::strerror(EACCES));
  for (const auto& m : o.secret) EXPECT_FALSE(m.file_response().has_block());

  const auto values = cm_values();
  const auto reads = fs_requests<ipc::fs::ReadFile>(values);
  ASSERT_EQ(reads.size(), 2u) << cm_diagnostics();
  EXPECT_EQ(reads[0].first->id, 5);
  EXPECT_EQ(reads[0].first->path, (tree_ / "a.txt").string());
  EXPECT_EQ(reads[1].first->id, 6);
  EXPECT_EQ(reads[1].first->path, (tree_ / "secret.txt").string());
}

// Logs in on `stream` as a terminal session of device `id`, sends two listing requests (which
// a terminal may not send) and a chat message, and collects what comes back within 3 s.
struct TerminalOutcome {
  std::optional<vqz::LoginResponse> login;
  std::optional<vqz::Message> close;
  bool ended = false;
};
asio::awaitable<TerminalOutcome> terminal_violation(FramedStream& stream, std::string id) {
  TerminalOutcome o;
  o.login = co_await log_in(stream, id, Kind::kTerminal, "");
  if (!o.login || !o.login->has_peer_info()) co_return o;
  co_await send(stream, read_dir("/"));
  co_await send(stream, read_dir("/etc"));
  co_await send(stream, chat_message("still here"));
  o.close = co_await receive_until(stream, is_close_reason, nullptr, 3000);
  auto more = co_await test_rendezvous::receive_message(stream, 1000);
  o.ended = !more && more.error().message() != vqz_common::runtime::kDeadlineElapsed;
  co_return o;
}

TEST_F(ConnectionDispatchTest, WithTheCloseOptionAViolationEndsTheSessionWithConnectionNotAllowed) {
  start({}, {{"allow-scope-violation-close", "Y"}});
  test_rendezvous::TestPeer peer(peer_settings());
  const TerminalOutcome o =
      run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<TerminalOutcome> {
        auto connection = co_await peer.connect(id);
        if (!connection) co_return TerminalOutcome{};
        co_return co_await terminal_violation(connection->stream, id);
      }(peer, id_));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  ASSERT_TRUE(o.close) << diagnostics();
  EXPECT_EQ(o.close->misc().close_reason(), "Connection not allowed");
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(wait_log("Received out-of-scope message in terminal session: file_action"))
      << diagnostics();
  EXPECT_TRUE(wait_log("Connection closed: Session scope violation")) << diagnostics();
  // The session ended at the first violation: the chat never reached the manager.
  for (const auto& line : cm_->records()) EXPECT_EQ(line.find("still here"), std::string::npos);
}

// The server library with the program's connection entry in this process, reached over direct
// TCP from loopback, beside a local API server for scope alarms and file audits: the program as
// built posts no API reports (its vendor settings switch device registration off), the library
// does once an API server is set.
// The test runs in a network namespace with loopback only and a /tmp of its own.
class InProcessAuditTest : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "223344556";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test namespaces need root";
    ASSERT_EQ(enter_test_namespaces({}), "");
    ASSERT_GE(sodium_init(), 0);
    home_ = std::make_unique<test_support::TempHome>();
    for (const auto& [name, value] : home_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    api_ = std::make_unique<libquorvane::server::connection::testing::ScriptedHttpServer>();
    namespace cfg = vqz_common::config;
    cfg::set_id(kDevice);
    device_pk_ = cfg::get_key_pair().public_key;
    cfg::set_option("verification-method", "use-permanent-password");
    cfg::set_option("allow-scope-violation-alarm", "Y");
    cfg::set_option("api-server", api_->base_url());
    ASSERT_TRUE(cfg::set_permanent_password(std::string(kPassword)));
    listener_ = std::make_unique<libquorvane::server::testing::PeerListener>(
        1, true, std::function<void()>{}, "127.0.0.1",
        server_e2e::in_process_connection_entry(blocking_, registries_));
  }
  void TearDown() override { listener_.reset(); }

  // The reports of one kind ("alarm", "file") the API server received.
  std::vector<nlohmann::json> reports(const std::string& kind = "alarm") const {
    std::vector<nlohmann::json> out;
    for (const auto& r : api_->requests()) {
      if (r.target != "/api/audit/" + kind) continue;
      auto report = nlohmann::json::parse(r.body, nullptr, false);
      if (report.is_object()) out.push_back(std::move(report));
    }
    return out;
  }

  std::unique_ptr<test_support::TempHome> home_;
  std::unique_ptr<libquorvane::server::connection::testing::ScriptedHttpServer> api_;
  std::vector<std::uint8_t> device_pk_;
  // The sync the installed entry reaches; outlives it.
  vqz_common::runtime::BlockingPool blocking_{
      libquorvane::server::connection::ConnectionLanes::kThreads};
  const vqz_common::transport::Connector connector_;
  quorvane::ServerRegistries registries_{connector_};
  std::unique_ptr<libquorvane::server::testing::PeerListener> listener_;
};

// A keyed session stream to the server in this process, or none.
asio::awaitable<std::optional<FramedStream>> connect_in_process(asio::ip::tcp::endpoint to,
                                                                std::vector<std::uint8_t> pk) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  FramedStream stream = vqz_common::transport::make_tcp_framed_stream(
      vqz_common::transport::AnyStream(std::move(socket)), local);
  const auto exchanged = co_await libquorvane::server::testing::run_peer(
      stream, pk, libquorvane::server::testing::PeerMode::kHonest, 1);
  if (!exchanged.keyed) co_return std::nullopt;
  co_return std::move(stream);
}

TEST_F(InProcessAuditTest, ATerminalSessionsViolationPostsOneAlarmAndTheSessionGoesOn) {
  const TerminalOutcome o =
      run([](asio::ip::tcp::endpoint to,
             std::vector<std::uint8_t> device_pk) -> asio::awaitable<TerminalOutcome> {
        auto stream = co_await connect_in_process(to, std::move(device_pk));
        if (!stream) co_return TerminalOutcome{};
        co_return co_await terminal_violation(*stream, kDevice);
      }(listener_->endpoint(), device_pk_));
  ASSERT_TRUE(o.login && o.login->has_peer_info()) << (o.login ? o.login->error() : "<no answer>");
  EXPECT_FALSE(o.close);
  EXPECT_FALSE(o.ended);

  for (int i = 0; i < 100 && reports().empty(); ++i) std::this_thread::sleep_for(100ms);
  // A second alarm would have had the time to arrive.
  std::this_thread::sleep_for(1s);
  const auto alarms = reports();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["typ"], 9);
  EXPECT_EQ(alarms[0]["id"], kDevice);
  ASSERT_TRUE(alarms[0]["info"].is_string()) << alarms[0].dump();
  EXPECT_EQ(nlohmann::json::parse(alarms[0]["info"].get<std::string>(), nullptr, false),
            (nlohmann::json{{"id", "123456789"},
                            {"name", "e2e peer"},
                            {"ip", "127.0.0.1"},
                            {"conn_type", "terminal"},
                            {"message", "file_action"}}));
}

TEST_F(InProcessAuditTest, AnUploadPostsItsFileAudit) {
  const auto login = run([](asio::ip::tcp::endpoint to, std::vector<std::uint8_t> device_pk,
                            std::string dir) -> asio::awaitable<std::optional<vqz::LoginResponse>> {
    auto stream = co_await connect_in_process(to, std::move(device_pk));
    if (!stream) co_return std::nullopt;
    auto login = co_await log_in(*stream, kDevice, Kind::kFileTransfer, dir);
    if (!login || !login->has_peer_info()) co_return login;
    vqz::Message receive;
    auto& r = receive.mut_file_action().mut_receive();
    r.id = 3;
    r.path = dir + "/up";
    for (const auto& [name, size] : {std::pair{"small", 10}, std::pair{"large", 5000}}) {
      auto& file = r.files.emplace_back();
      file.name = name;
      file.size = size;
    }
    co_await send(*stream, receive);
    co_await receive_until(
        *stream, [](const auto&) { return false; }, nullptr, 1000);
    co_return login;
  }(listener_->endpoint(), device_pk_, home_->home().string()));
  ASSERT_TRUE(login && login->has_peer_info()) << (login ? login->error() : "<no answer>");

  for (int i = 0; i < 100 && reports("file").empty(); ++i) std::this_thread::sleep_for(100ms);
  const auto files = reports("file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], kDevice);
  EXPECT_EQ(files[0]["peer_id"], "123456789");
  EXPECT_EQ(files[0]["type"], 1);
  EXPECT_EQ(files[0]["path"], home_->home().string() + "/up");
  EXPECT_EQ(files[0]["is_file"], false);
  ASSERT_TRUE(files[0]["info"].is_string()) << files[0].dump();
  EXPECT_EQ(
      nlohmann::json::parse(files[0]["info"].get<std::string>(), nullptr, false),
      (nlohmann::json{{"ip", "127.0.0.1"},
                      {"name", "e2e peer"},
                      {"num", 2},
                      {"files", nlohmann::json::array({nlohmann::json::array({"large", 5000}),
                                                       nlohmann::json::array({"small", 10})})}}));
}

}  // namespace
