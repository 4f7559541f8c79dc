#include "src/ui_cm_interface/cm_ipc_task.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/fake_time_source.h"
#include "src/ipc/ipc_test_support.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/ui_cm_interface/fake_cm_window.h"
#include "tests/support/wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace libquorvane::ui_cm_interface {
namespace {

using namespace std::chrono_literals;
using ipc::Data;
namespace d = ipc::data;
using test_support::wait_until;

// The heap in use now (freed blocks in the sanitizer's quarantine are not counted).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The file serving as the task sees it: requests recorded, each `ReadDir` answered with a
// `RawMessage` of `answer_size` bytes.
class RecordingFiles final : public CmFileRequests {
 public:
  std::size_t answer_size = 16;

  std::unique_ptr<CmFileSession> open_session(CmSender out) override {
    return std::make_unique<Session>(*this, std::move(out));
  }
  std::vector<ipc::FS> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int passes() const { return passes_.load(); }

 private:
  class Session final : public CmFileSession {
   public:
    Session(RecordingFiles& owner, CmSender out) : owner_(owner), out_(std::move(out)) {}
    asio::awaitable<void> handle(ipc::FS request) override {
      if (std::holds_alternative<ipc::fs::ReadDir>(request.value)) {
        out_.send(Data{d::RawMessage{ipc::ByteVector(owner_.answer_size, 0x5a)}});
      }
      std::lock_guard lock(owner_.mutex_);
      owner_.requests_.push_back(std::move(request));
      co_return;
    }
    void begin_pass() override { ++owner_.passes_; }
    bool has_read_jobs() const override { return false; }
    asio::awaitable<void> serve_read_jobs() override { co_return; }

   private:
    RecordingFiles& owner_;
    CmSender out_;
  };

  mutable std::mutex mutex_;
  std::vector<ipc::FS> requests_;
  std::atomic<int> passes_{0};
};

// The server's end of one "_cm" connection, driven from the test's thread.
class ScriptedServer {
 public:
  ScriptedServer() {
    for (int i = 0; i < 500 && !connection_.is_open(); ++i) {
      auto connected = run(ipc::connect_ipc_path(vqz_common::config::ipc_path(kCmPostfix), 1000));
      if (connected) {
        connection_ = std::move(*connected);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  bool connected() const { return connection_.is_open(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    io_.restart();
    auto done = asio::co_spawn(io_, std::move(op), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready && io_.run_one_for(10s)) {
    }
    if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("server hung");
    return done.get();
  }
  bool send(const Data& value) {
    return run(ipc::send_value(connection_.frames(), value)).has_value();
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) {
    return run(ipc::send_raw_frame(connection_.frames(), bytes)).has_value();
  }
  // The next value from the manager; std::nullopt on a failure or after 10 s.
  std::optional<Data> next() {
    auto value = run(ipc::receive_value_within(connection_.frames(), 10'000));
    if (!value || !*value) return std::nullopt;
    return std::move(**value);
  }
  void close() { connection_.close(); }
  ipc::IpcConnection& connection() { return connection_; }

 private:
  asio::io_context io_;
  ipc::IpcConnection connection_;
};

Data login(std::int32_t id, std::string peer_id) {
  d::Login value;
  value.id = id;
  value.peer_id = std::move(peer_id);
  value.name = "Ännchen";
  value.keyboard = true;
  return Data{std::move(value)};
}

Data chat(std::string text) { return Data{d::ChatMessage{std::move(text)}}; }

Data fs(ipc::FS::Variant request) { return Data{d::FS{ipc::FS{std::move(request)}}}; }

class CmIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.clear();
    log.take();
    manager.emplace(CmIpcDeps{clients, files, time});
  }
  void TearDown() override { manager.reset(); }

  ipc::testing::IpcTestApp app;
  vqz_common::log::LogCapture& log = vqz_common::log::LogCapture::get();
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
  RecordingFiles files;
  vqz_common::runtime::AsioTimeSource time;
  std::optional<CmIpcThread> manager;
};

TEST_F(CmIpcTest, ASessionChatsBothWaysTakesTheUsersDecisionsAndItsCloseEndsTheManager) {
  ScriptedServer server;
  ASSERT_TRUE(server.connected());
  ASSERT_TRUE(server.send(login(5, "123456789")));
  ASSERT_TRUE(window.wait_for_event("addConnection"));
  EXPECT_EQ(window.calls("addConnection")[0], add_connection_call(*clients.find(5)));

  ASSERT_TRUE(server.send(chat("from the peer")));
  ASSERT_TRUE(window.wait_for_event("newMessage"));
  EXPECT_EQ(window.calls("newMessage")[0], new_message_call(5, "from the peer"));

  clients.send_chat(5, "from the user");
  EXPECT_EQ(server.next(), chat("from the user"));
  clients.switch_permission(5, "clipboard", false);
  EXPECT_EQ(server.next(), (Data{d::SwitchPermission{"clipboard", false}}));
  config.set_builtin(kPermChangeSetting, "N");
  clients.switch_permission(5, "audio", false);
  config.set_builtin(kPermChangeSetting, "");
  clients.check_click_time(5);
  EXPECT_EQ(server.next(), (Data{d::ClickTime{0}}));  // the refused switch sent nothing

  // What the server reports.
  ASSERT_TRUE(server.send(Data{d::ClickTime{1700000000123}}));
  ASSERT_TRUE(server.send(Data{d::Theme{"dark"}}));
  ASSERT_TRUE(server.send(Data{d::Language{"de"}}));
  ASSERT_TRUE(server.send(Data{
      d::DataPortableService{ipc::DataPortableService{ipc::portable::CmShowElevation{true}}}}));
  ASSERT_TRUE(server.send(Data{d::SwitchPermission{"keyboard", false}}));
  ASSERT_TRUE(server.send(Data{d::SwitchPermission{"privacy_mode", true}}));
  ASSERT_TRUE(server.send(Data{d::VoiceCallIncoming{}}));
  ASSERT_TRUE(server.send(Data{d::StartVoiceCall{}}));
  ASSERT_TRUE(server.send(Data{d::CloseVoiceCall{"ended"}}));
  ASSERT_TRUE(window.wait_for_event("updateVoiceCallState", 3));
  EXPECT_EQ(clients.click_time(), 1700000000123);
  EXPECT_EQ(config.local_options().at("lang"), "de");
  EXPECT_EQ(window.calls("changeTheme"), (std::vector<CmPageCall>{change_theme_call("dark")}));
  EXPECT_EQ(window.calls("changeLanguage").size(), 1u);
  EXPECT_EQ(window.calls("showElevation"), (std::vector<CmPageCall>{show_elevation_call(true)}));
  const auto record = clients.find(5);
  EXPECT_TRUE(record->keyboard);
  EXPECT_TRUE(record->privacy_mode);
  EXPECT_EQ(window.calls("addConnection").size(), 2u);
  EXPECT_EQ(window.calls("updateVoiceCallState"),
            (std::vector<CmPageCall>{update_voice_call_state_call(5, false, true),
                                     update_voice_call_state_call(5, true, false),
                                     update_voice_call_state_call(5, false, false)}));

  ASSERT_TRUE(server.send(Data{d::Close{}}));
  ASSERT_TRUE(window.wait_for_main_loop_end());
  EXPECT_EQ(window.calls("removeConnection"),
            (std::vector<CmPageCall>{remove_connection_call(5, true)}));
  EXPECT_EQ(clients.size(), 0u);
  EXPECT_EQ(vqz_common::log::LogCapture::count(log.take(),
                                               "cm ipc connection closed from connection request"),
            1u);
}

TEST_F(CmIpcTest, ADisconnectedSessionKeepsItsRecordAndTheManagerOpen) {
  ScriptedServer server;
  ASSERT_TRUE(server.send(login(6, "222")));
  ASSERT_TRUE(server.send(Data{d::Disconnected{}}));
  ASSERT_TRUE(window.wait_for_event("removeConnection"));
  EXPECT_EQ(window.calls("removeConnection"),
            (std::vector<CmPageCall>{remove_connection_call(6, false)}));
  EXPECT_TRUE(clients.find(6)->disconnected);
  // Its channel is closed now: the user's close is a debug line only.
  clients.close(6);
  EXPECT_EQ(window.main_loop_ends(), 0);
  EXPECT_EQ(vqz_common::log::LogCapture::count(log.take(), "cm ipc connection disconnect"), 1u);

  // A new session of the same peer drops the old record.
  ScriptedServer again;
  ASSERT_TRUE(again.send(login(7, "222")));
  ASSERT_TRUE(window.wait_for_event("addConnection", 2));
  EXPECT_EQ(clients.ids(), (std::vector<std::int32_t>{7}));
}

TEST_F(CmIpcTest, FramesBeforeALoginAndHostileFramesAreHandledWithoutEndingTheTask) {
  ScriptedServer server;
  ASSERT_TRUE(server.send_bytes({0xff, 0xfe, 0x80}));         // not UTF-8
  ASSERT_TRUE(server.send_bytes({'{', '"', 't', '"', ':'}));  // not JSON
  const std::string unknown = R"({"t":"NoSuchVariant","c":1})";
  ASSERT_TRUE(server.send_bytes({unknown.begin(), unknown.end()}));
  ASSERT_TRUE(server.send_bytes({}));
  ASSERT_TRUE(server.send(Data{d::FileTransferLog{{"a", "b"}}}));
  ASSERT_TRUE(server.send(chat("before the login")));
  ASSERT_TRUE(window.wait_for_event("newMessage"));
  EXPECT_EQ(window.calls("newMessage")[0], new_message_call(0, "before the login"));
  // A connection without a login ends without a trace.
  server.close();
  ASSERT_TRUE(wait_until(
      [&] {
        return vqz_common::log::LogCapture::count(log.text(), "cm ipc connection closed: ") == 1;
      },
      10s));
  EXPECT_EQ(window.calls().size(), 1u);
  EXPECT_EQ(window.main_loop_ends(), 0);
}

TEST_F(CmIpcTest, ALaterLoginMovesTheConnectionAndAnotherConnectionReplacesTheRecord) {
  ScriptedServer first;
  ASSERT_TRUE(first.send(login(1, "111")));
  ASSERT_TRUE(first.send(login(2, "112")));
  ASSERT_TRUE(first.send(chat("as two")));
  ASSERT_TRUE(window.wait_for_event("newMessage"));
  EXPECT_EQ(window.calls("newMessage")[0], new_message_call(2, "as two"));
  EXPECT_EQ(clients.ids(), (std::vector<std::int32_t>{1, 2}));

  // The connection's end removes the record of its last login; record 1 keeps the manager open.
  first.close();
  ASSERT_TRUE(window.wait_for_event("removeConnection"));
  EXPECT_EQ(window.calls("removeConnection"),
            (std::vector<CmPageCall>{remove_connection_call(2, true)}));
  EXPECT_EQ(clients.ids(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(window.main_loop_ends(), 0);

  // Another connection announcing id 1 takes its record over: the user's chat goes there.
  ScriptedServer second;
  ASSERT_TRUE(second.send(login(1, "111")));
  ASSERT_TRUE(window.wait_for_event("addConnection", 3));
  clients.send_chat(1, "to the newer");
  EXPECT_EQ(second.next(), chat("to the newer"));
}

TEST_F(CmIpcTest, AuthorizeIsSentAndStartsANewPass) {
  ScriptedServer server;
  ASSERT_TRUE(server.send(login(3, "333")));
  ASSERT_TRUE(window.wait_for_event("addConnection"));
  ASSERT_TRUE(wait_until([&] { return files.passes() == 2; }, 10s));  // the first, then the login's
  clients.authorize(3);
  EXPECT_EQ(server.next(), Data{d::Authorize{}});
  EXPECT_TRUE(clients.find(3)->authorized);
  EXPECT_TRUE(wait_until([&] { return files.passes() == 3; }, 10s));
  // A value that is not Authorize starts none.
  clients.send_chat(3, "x");
  EXPECT_EQ(server.next(), chat("x"));
  ASSERT_TRUE(server.send(chat("y")));
  ASSERT_TRUE(window.wait_for_event("newMessage"));
  EXPECT_EQ(files.passes(), 3);
}

TEST_F(CmIpcTest, FramesAsLargeAsTheServerSendsAndABlockWhoseFrameNeverCame) {
  ScriptedServer server;
  ASSERT_TRUE(server.send(login(4, "444")));
  // A chat of 24 MiB of two-byte characters and a block of 64 MiB.
  std::string text;
  text.reserve(24u << 20);
  while (text.size() < (24u << 20)) text += "ß";
  ASSERT_TRUE(server.send(chat(text)));
  text = {};
  ipc::ByteVector block(64u << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(server.send(fs(ipc::fs::WriteBlock{9, 1, {}, false})));
  ASSERT_TRUE(server.send_bytes(block));
  ASSERT_TRUE(server.send(fs(ipc::fs::WriteBlock{9, 2, {}, false})));
  ASSERT_TRUE(window.wait_for_event("newMessage"));
  EXPECT_EQ(window.calls("newMessage")[0], new_message_call(4, "<25165824 bytes>"));
  ASSERT_TRUE(wait_until([&] { return files.requests().size() == 1; }, 10s));
  const auto written = std::get<ipc::fs::WriteBlock>(files.requests()[0].value);
  EXPECT_EQ(written.file_num, 1);
  EXPECT_TRUE(written.data.bytes == block);
  // The second block's frame never comes: only that block is lost, and the end removes the
  // record.
  server.close();
  ASSERT_TRUE(window.wait_for_main_loop_end());
  EXPECT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(window.calls("removeConnection"),
            (std::vector<CmPageCall>{remove_connection_call(4, true)}));
}

TEST_F(CmIpcTest, AServerThatSendsMuchAndReadsNothingHoldsTheManagersMemoryDown) {
  files.answer_size = 256 * 1024;
  constexpr int kChats = 64;
  const std::string big(1u << 20, 'c');
  std::promise<int> blocked_at;
  std::promise<void> read_now;
  std::atomic<int> answers{0};
  std::size_t before = 0;

  // The server's own thread: it asks for four listings (1 MiB of answers it does not read yet),
  // then sends 1 MiB chats until a send stalls for 2 s.
  std::thread flood([&] {
    ScriptedServer server;
    server.send(login(8, "888"));
    window.wait_for_event("addConnection");
    before = heap_in_use();
    for (int i = 0; i < 4; ++i) server.send(fs(ipc::fs::ReadDir{"/", false}));
    int sent = 0;
    bool stalled = false;
    for (; sent < kChats; ++sent) {
      auto done = server.run(
          ipc::timeout_future(2000, ipc::send_value(server.connection().frames(), chat(big))));
      if (!done) {
        stalled = true;
        break;
      }
    }
    blocked_at.set_value(stalled ? sent : -1);
    read_now.get_future().wait();
    for (int i = 0; i < 4; ++i) {
      auto answer = server.next();
      if (answer && answer->get<d::RawMessage>()) ++answers;
    }
    if (stalled) server.run(server.connection().frames().flush());
    for (++sent; sent < kChats; ++sent) server.send(chat(big));
    window.wait_for_event("newMessage", kChats);
  });
  const int stalled_at = blocked_at.get_future().get();
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, heap_in_use());
    std::this_thread::sleep_for(10ms);
  }
  read_now.set_value();
  flood.join();
  // The manager reads a frame ahead at most while its write waits: the server's sends stall
  // long before the 64 MiB are out, and the manager holds a few MiB, not what was sent.
  EXPECT_GE(stalled_at, 0);
  EXPECT_LT(stalled_at, 16);
  EXPECT_LT(most - std::min(most, before), std::size_t{16} << 20);
  // Nothing was lost once the server read again.
  EXPECT_EQ(answers.load(), 4);
  EXPECT_EQ(window.calls("newMessage").size(), static_cast<std::size_t>(kChats));
}

// A file session whose read jobs the test switches on and off; it counts the ticks it serves.
class ReadJobFiles final : public CmFileRequests {
 public:
  std::atomic<bool> pending{false};
  std::atomic<int> served{0};

  std::unique_ptr<CmFileSession> open_session(CmSender) override {
    return std::make_unique<Session>(*this);
  }

 private:
  class Session final : public CmFileSession {
   public:
    explicit Session(ReadJobFiles& owner) : owner_(owner) {}
    asio::awaitable<void> handle(ipc::FS) override { co_return; }
    void begin_pass() override {}
    bool has_read_jobs() const override { return owner_.pending.load(); }
    asio::awaitable<void> serve_read_jobs() override {
      ++owner_.served;
      co_return;
    }

   private:
    ReadJobFiles& owner_;
  };
};

TEST(CmIpcTimerTest, ReadJobsTickEveryFiveMillisecondsAtMostAndTheLastOneBringsBackTheSlowTimer) {
  ipc::testing::IpcTestApp app;
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
  ReadJobFiles files;
  vqz_common::runtime::FakeTimeSource time;
  CmIpcThread manager(CmIpcDeps{clients, files, time});
  const auto parked_until = [&](vqz_common::runtime::TimeSource::time_point deadline) {
    return wait_until([&] { return time.next_deadline() == deadline; }, 10s);
  };

  ScriptedServer server;
  ASSERT_TRUE(server.send(login(1, "111")));
  ASSERT_TRUE(window.wait_for_event("addConnection"));
  ASSERT_TRUE(parked_until(time.now() + kCmIdlePeriod));

  // A request that leaves a read job: the first tick comes at once, the next 5 ms later.
  files.pending = true;
  ASSERT_TRUE(server.send(fs(ipc::fs::ReadFile{"/f", 1, 0, false, 1, false})));
  ASSERT_TRUE(parked_until(time.now() + kCmReadJobPeriod));
  EXPECT_EQ(files.served.load(), 1);
  time.advance(4ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(files.served.load(), 1);
  time.advance(1ms);
  ASSERT_TRUE(parked_until(time.now() + kCmReadJobPeriod));
  EXPECT_EQ(files.served.load(), 2);
  // After a stall the missed ticks collapse into one.
  time.advance(23ms);
  ASSERT_TRUE(parked_until(time.now() + 2ms));
  EXPECT_EQ(files.served.load(), 3);

  // The last job has finished. The tick due 2 ms later comes within 4.5 ms of the last one and
  // is swallowed; the next one serves nothing and switches back to 30 s.
  files.pending = false;
  time.advance(2ms);
  ASSERT_TRUE(parked_until(time.now() + kCmReadJobPeriod));
  time.advance(5ms);
  ASSERT_TRUE(parked_until(time.now() + kCmIdlePeriod));
  EXPECT_EQ(files.served.load(), 3);
}

// Read jobs that never end: every serving queues one block per job on the connection's channel
// and notes how many values the channel then holds.
class EndlessReadJobs final : public CmFileRequests {
 public:
  static constexpr int kJobs = 8;
  static constexpr std::size_t kBlock = 64 * 1024;
  std::atomic<std::size_t> most_queued{0};

  std::unique_ptr<CmFileSession> open_session(CmSender out) override {
    return std::make_unique<Session>(*this, std::move(out));
  }

 private:
  class Session final : public CmFileSession {
   public:
    Session(EndlessReadJobs& owner, CmSender out) : owner_(owner), out_(std::move(out)) {}
    asio::awaitable<void> handle(ipc::FS) override { co_return; }
    void begin_pass() override {}
    bool has_read_jobs() const override { return true; }
    asio::awaitable<void> serve_read_jobs() override {
      for (int job = 0; job < kJobs; ++job) {
        out_.send(Data{d::FileBlockFromCM{
            .id = job, .file_num = 0, .data = {ipc::ByteVector(kBlock, 0x42)}, .conn_id = 1}});
      }
      const std::size_t queued = out_.size();
      if (queued > owner_.most_queued) owner_.most_queued = queued;
      co_return;
    }

   private:
    EndlessReadJobs& owner_;
    CmSender out_;
  };
};

TEST(CmIpcTimerTest, AServerThatReadsSlowerThanTheJobsReadHoldsTheQueuedBlocksDown) {
  ipc::testing::IpcTestApp app;
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
  EndlessReadJobs files;
  vqz_common::runtime::FakeTimeSource time;
  CmIpcThread manager(CmIpcDeps{clients, files, time});

  ScriptedServer server;
  ASSERT_TRUE(server.send(login(1, "111")));
  ASSERT_TRUE(window.wait_for_event("addConnection"));
  ASSERT_TRUE(server.send(fs(ipc::fs::ReadFile{"/f", 1, 0, false, 1, false})));
  // The server takes one block per tick while every tick reads one block of each job: the blocks
  // wait for the server in the manager's queue, no more than one serving's worth of them.
  for (int round = 0; round < 200; ++round) {
    time.advance(kCmReadJobPeriod);
    auto block = server.run(ipc::receive_with_block(server.connection().frames()));
    ASSERT_TRUE(block && *block && (*block)->get<d::FileBlockFromCM>()) << round;
    EXPECT_EQ((*block)->get<d::FileBlockFromCM>()->data.bytes.size(), EndlessReadJobs::kBlock);
  }
  EXPECT_LE(files.most_queued.load(), static_cast<std::size_t>(EndlessReadJobs::kJobs));
}

TEST(CmIpcListenerTest, AnAcceptThatKeepsFailingIsRetriedAfterAPauseAndTheListenerServesLater) {
  // Every accept on a socket that does not listen yet fails at once, as every accept does at the
  // descriptor limit. (The limit itself cannot be shown here: the sanitizers' own checks need
  // descriptors too.)
  ipc::testing::IpcTestApp app;
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
  NotBuiltCmFileRequests files;
  vqz_common::runtime::FakeTimeSource time;
  const std::string path = vqz_common::config::ipc_path(kCmPostfix);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io);
  acceptor.open(asio::local::stream_protocol());
  acceptor.bind(asio::local::stream_protocol::endpoint(path));
  ipc::IpcListener listener{std::move(acceptor), kCmPostfix, path};
  const int listening_fd = listener.acceptor.native_handle();
  asio::co_spawn(io, cm_serve_listener(listener, CmIpcDeps{clients, files, time}), asio::detached);
  std::thread manager([&] { io.run(); });

  const auto failures = [&] {
    return vqz_common::log::LogCapture::count(log.text(), "Couldn't get cm client: ");
  };
  ASSERT_TRUE(time.wait_for_sleepers(1));
  // Virtual time stands still: a loop that pauses has logged once, not thousands of times.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(failures(), 1u);
  time.advance(kCmAcceptErrorPause);
  ASSERT_TRUE(time.wait_for_sleepers(1));
  EXPECT_EQ(failures(), 2u);

  ASSERT_EQ(::listen(listening_fd, 8), 0);
  time.advance(kCmAcceptErrorPause);
  ScriptedServer server;
  ASSERT_TRUE(server.connected());
  ASSERT_TRUE(server.send(login(2, "222")));
  EXPECT_TRUE(window.wait_for_event("addConnection"));
  io.stop();
  manager.join();
}

TEST(CmIpcListenerTest, AListenerThatCannotStartQuitsTheManager) {
  // Another account owns the endpoint's folder: nothing may be served from it.
  ipc::testing::IpcTestApp app;
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  const auto folder = std::filesystem::path(vqz_common::config::ipc_path(kCmPostfix)).parent_path();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
  NotBuiltCmFileRequests files;
  vqz_common::runtime::AsioTimeSource time;
  CmIpcThread manager(CmIpcDeps{clients, files, time});
  ASSERT_TRUE(window.wait_for_main_loop_end());
  const auto lines = log.take();
  EXPECT_EQ(vqz_common::log::LogCapture::count(lines, "Failed to start cm ipc server: "), 1u);
  EXPECT_EQ(vqz_common::log::LogCapture::count(lines, "quit cm"), 1u);
}

}  // namespace
}  // namespace libquorvane::ui_cm_interface
