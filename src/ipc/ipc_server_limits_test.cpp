// ctest-label: integration
// What a served channel lets its peers do, against the real loop: the first-frame limit, the
// connection cap, the value-frame cap, the pause at the descriptor limit, the service peer check
// off the loop; and a connect to a listener whose backlog is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::ipc {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;

// The answer to an Options request on `c`: "answered", "closed" (the server ended the
// connection) or "no answer" (the limit passed).
asio::awaitable<std::string> ask_options(IpcConnection& c, std::uint64_t limit_ms = 3000) {
  Data request = Data{data::Options{}};
  if (!co_await ipc_send(c, std::move(request))) co_return "closed";
  auto reply = co_await next_timeout(c, limit_ms);
  if (reply) co_return "answered";
  co_return reply.error().kind() == base::ErrorKind::kTimeout ? "no answer" : "closed";
}

// What the server does with a connection that has sent nothing: "closed" or "open".
asio::awaitable<std::string> wait_for_close(IpcConnection& c, std::uint64_t limit_ms) {
  auto frame = co_await timeout_future(limit_ms, ipc_next_raw(c));
  if (frame) co_return "frame";
  co_return frame.error().kind() == base::ErrorKind::kTimeout ? "open" : "closed";
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  IpcConfigFixture fixture_;
};

TEST_F(ServerLimitsTest, FirstFrameLimitClosesOnlyASilentNewConnection) {
  IpcServeLimits limits;
  EXPECT_EQ(limits.first_frame_limit, std::chrono::seconds(10));
  limits.first_frame_limit = milliseconds(300);
  InProcessServer server("", limits);
  ASSERT_TRUE(server.ready());
  const auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto silent = co_await ipc_connect(1000, "");
    auto talking = co_await ipc_connect(1000, "");
    if (!silent || !talking) co_return out;
    out.push_back(co_await ask_options(*talking));
    out.push_back(co_await wait_for_close(*silent, 3000));
    // The limit is the first frame's: a served connection may idle past it.
    asio::steady_timer idle(co_await asio::this_coro::executor, milliseconds(600));
    co_await idle.async_wait(asio::use_awaitable);
    out.push_back(co_await ask_options(*talking));
    co_return out;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"answered", "closed", "answered"}));
}

TEST_F(ServerLimitsTest, EachChannelCapsItsOpenConnections) {
  IpcServeLimits limits;
  limits.max_connections = 2;
  InProcessServer server("", limits);
  ASSERT_TRUE(server.ready());
  const auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = co_await ipc_connect(1000, "");
    auto second = co_await ipc_connect(1000, "");
    auto third = co_await ipc_connect(1000, "");
    if (!first || !second || !third) co_return out;
    out.push_back(co_await ask_options(*first));
    out.push_back(co_await ask_options(*second));
    out.push_back(co_await ask_options(*third));
    // Once one of the two has gone, a new connection is served again.
    first->close();
    std::string later = "never";
    for (int i = 0; i < 50 && later != "answered"; ++i) {
      auto next = co_await ipc_connect(1000, "");
      if (next) later = co_await ask_options(*next, 1000);
      asio::steady_timer pause(co_await asio::this_coro::executor, milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    out.push_back(later);
    out.push_back(co_await ask_options(*second));
    co_return out;
  }());
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"answered", "answered", "closed", "answered", "answered"}));
}

TEST_F(ServerLimitsTest, ValueFramesAboveFourMebibytesEndTheConnection) {
  EXPECT_EQ(IpcServeLimits{}.max_value_frame, 4u * 1024 * 1024);
  InProcessServer server("", {});
  ASSERT_TRUE(server.ready());
  const auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t size : {std::size_t{4} * 1024 * 1024, std::size_t{4} * 1024 * 1024 + 1}) {
      auto c = co_await ipc_connect(1000, "");
      if (!c) co_return out;
      // Not a value: the largest frame is read and dropped, the connection goes on.
      const ByteVector big(size, 'x');
      if (!co_await ipc_send_raw(*c, big)) {
        out.push_back("closed");
        continue;
      }
      out.push_back(co_await ask_options(*c));
    }
    co_return out;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"answered", "closed"}));
}

// A listener that never accepts, with a backlog of one, filled up.
class FullBacklog {
 public:
  explicit FullBacklog(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(fd_, 1) == 0;
    for (int i = 0; bound_ && i < 64; ++i) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        full_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      queued_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : queued_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  bool full() const { return bound_ && full_; }
  // Takes one waiting connection off the queue, making room for another.
  void accept_one() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  bool full_ = false;
  std::vector<int> queued_;
  std::vector<int> accepted_;
};

TEST_F(ServerLimitsTest, AConnectToAFullBacklogWaitsForRoomOrItsDeadline) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "ipc";
  FullBacklog listener(path);
  ASSERT_TRUE(listener.full());
  const uint32_t me = ::geteuid();
  // The uid of the peer reached, or the error of the connect.
  auto peer_uid = [&](std::uint64_t limit_ms) {
    return run([](std::string p, std::uint64_t limit,
                  uint32_t uid) -> asio::awaitable<base::Result<uint32_t>> {
      auto c = co_await connect_ipc_path_of(p, limit, uid);
      if (!c) co_return std::unexpected(c.error());
      auto cred = read_peer_credentials(c->native_handle());
      if (!cred) co_return std::unexpected(cred.error());
      co_return cred->uid;
    }(path.string(), limit_ms, me));
  };
  auto refused = peer_uid(300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kTimeout) << refused.error().message();
  // Room made while the connect waits: it gets through, to a peer that is really there.
  std::thread room([&] {
    std::this_thread::sleep_for(milliseconds(200));
    listener.accept_one();
  });
  auto connected = peer_uid(5000);
  room.join();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(*connected, me);
}

// The active-user look-up of the service check, held until the test lets it go.
struct StalledLookUp {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
  }
};

TEST_F(ServerLimitsTest, AStalledServicePeerCheckHoldsUpNoOtherConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  auto stall = std::make_shared<StalledLookUp>();
  struct Release {
    std::shared_ptr<StalledLookUp> stall;
    ~Release() { stall->release(); }
  } release{stall};
  auto source = std::make_shared<FakeDesktopSessionSource>();
  source->cached_uid = [stall]() -> std::optional<std::string> {
    std::unique_lock lock(stall->mutex);
    stall->entered = true;
    stall->changed.notify_all();
    stall->changed.wait_for(lock, std::chrono::seconds(20), [&] { return stall->released; });
    return std::string("1000");
  };
  InProcessServer server("_service", {}, source);
  ASSERT_TRUE(server.ready());
  // A peer that is not root: its check waits for the look-up, which does not come back.
  const std::string path = vqz_common::config::ipc_path("_service");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // This process runs the server on threads, and a child forked beside a thread that holds the
  // allocator's lock would wait for it for ever: the child sticks to plain system calls.
  ForkedProcess stranger([&addr](const std::function<void()>&) {
    if (!become_user(kNobody, kNobody)) return 4;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    // Closed unread: the end of the stream comes without a byte.
    return ::poll(&p, 1, 20000) == 1 && ::read(fd, &byte, 1) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(stall->wait_entered());
  // Meanwhile root is accepted, checked and answered, and so is the main channel's peer.
  EXPECT_TRUE(run([]() -> asio::awaitable<bool> {
    auto c = co_await ipc_connect(1000, "_service");
    if (!c) co_return false;
    co_return co_await probe_service_endpoint(*c);
  }()));
  // Once the look-up answers with another user, the stranger is closed unread.
  stall->release();
  EXPECT_EQ(stranger.wait_exit(), 0);
}

// At the descriptor limit the waiting connection stays queued and every accept fails at once:
// the loop pauses between tries and logs once, and serves the connection when descriptors are
// free again. Run in a child, whose descriptor limit is its own.
TEST_F(ServerLimitsTest, AtTheDescriptorLimitTheAcceptLoopPausesAndLogsOnce) {
  ForkedProcess server([](const std::function<void()>& ready) {
    auto& capture = vqz_common::log::LogCapture::get();
    asio::io_context ctx;
    vqz_common::runtime::BlockingPool pool(1);
    auto peer_checks = pool.lane(1);
    FakeDesktopSessionSource desktop;
    int verdict = 9;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto listener = co_await ipc_server_start("");
          if (!listener) co_return;
          ConnectionServer echo = [](IpcConnection c) -> asio::awaitable<void> {
            for (;;) {
              auto frame = co_await ipc_next_raw(c);
              if (!frame || !co_await ipc_send_raw(c, *frame)) co_return;
            }
          };
          // The undefined-behaviour checks need a descriptor for each type they meet first, so
          // the failing accept's path is walked once before the descriptors run out: a loop on
          // a socket that is bound but not listening, whose every accept fails too.
          const std::string unlistened = listener->path + ".unlistened";
          asio::local::stream_protocol::acceptor bound(ctx);
          bound.open();
          bound.bind(asio::local::stream_protocol::endpoint(unlistened));
          IpcListener warm_up{std::move(bound), "", unlistened};
          asio::co_spawn(ctx, ipc_accept_loop(warm_up, echo, peer_checks, desktop), asio::detached);
          asio::steady_timer walk(ctx, milliseconds(350));
          co_await walk.async_wait(asio::use_awaitable);
          (void)capture.text();
          capture.clear();
          rlimit limit{256, 256};
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) co_return;
          std::vector<int> spare;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
          asio::co_spawn(co_await asio::this_coro::executor,
                         ipc_accept_loop(*listener, echo, peer_checks, desktop), asio::detached);
          ready();
          rusage before{};
          ::getrusage(RUSAGE_SELF, &before);
          asio::steady_timer window(co_await asio::this_coro::executor, milliseconds(1500));
          co_await window.async_wait(asio::use_awaitable);
          rusage after{};
          ::getrusage(RUSAGE_SELF, &after);
          auto cpu_ms = [](const rusage& r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 +
                   (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
          };
          const auto records =
              vqz_common::log::LogCapture::count(capture.text(), "Couldn't get client");
          verdict = records != 1 ? 10 : cpu_ms(after) - cpu_ms(before) > 500 ? 11 : 0;
          for (int fd : spare) ::close(fd);
          asio::steady_timer serve(co_await asio::this_coro::executor, milliseconds(3000));
          co_await serve.async_wait(asio::use_awaitable);
          ctx.stop();
        },
        asio::detached);
    ctx.run();
    return verdict;
  });
  ASSERT_TRUE(server.wait_ready());
  // Queued while every accept fails, then echoed once descriptors are free.
  EXPECT_EQ(run([]() -> asio::awaitable<std::string> {
              auto c = co_await connect_ipc_path(vqz_common::config::ipc_path(""), 1000);
              if (!c) co_return "connect: " + c.error().message();
              const ByteVector ping{'p', 'i', 'n', 'g'};
              if (!co_await ipc_send_raw(*c, ping)) co_return "send";
              auto reply = co_await timeout_future(5000, ipc_next_raw(*c));
              if (!reply) co_return reply.error().message();
              co_return *reply == ping ? "echo" : "garbled";
            }()),
            "echo");
  // 0: one record and a pause between tries; 10: not one record; 11: the loop spun.
  EXPECT_EQ(server.wait_exit(), 0);
}

// Short of descriptors, a start on a runtime that has made none of its own yet (the first work
// of an IPC thread) is an error: the throw of a runtime that cannot make its descriptors does not
// leave the start, whose callers run it detached or on a thread that nothing guards. Each limit
// from none free to enough is tried in turn, in a child process, whose limits are its own.
TEST_F(ServerLimitsTest, AtEveryDescriptorLimitAStartOnAFreshRuntimeGivesAResult) {
  auto start_at_each_limit = [] {
    auto start = [] {
      asio::io_context io;
      std::exception_ptr thrown;
      asio::co_spawn(
          io, []() -> asio::awaitable<void> { (void)co_await ipc_server_start(""); },
          [&](std::exception_ptr error) { thrown = error; });
      io.run();
      if (thrown) std::rethrow_exception(thrown);
    };
    // The undefined-behaviour checks need descriptors for the types they meet first: a start and
    // a thrown and described runtime error walk them before the descriptors run out.
    start();
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    try {
      boost::asio::detail::throw_error(emfile, "epoll");
    } catch (const std::exception& e) {
      (void)e.what();
    }
    try {
      boost::asio::detail::throw_error(emfile, "epoll");
    } catch (const boost::system::system_error& e) {
      (void)e.what();
      (void)e.code().value();
    }
    for (const auto* category :
         {&boost::system::system_category(), &boost::system::generic_category()})
      (void)boost::system::error_code(EMFILE, *category).message();
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    const int free_fd = ::dup(0);
    ::close(free_fd);
    int thrown = 0;
    for (int spare = 0; spare <= 16; ++spare) {
      rlimit limit = before;
      limit.rlim_cur = static_cast<rlim_t>(free_fd + spare);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      try {
        start();
      } catch (const std::exception& e) {
        ::setrlimit(RLIMIT_NOFILE, &before);
        std::fprintf(stderr, "%d spare: thrown: %s\n", spare, e.what());
        ++thrown;
      }
      ::setrlimit(RLIMIT_NOFILE, &before);
    }
    std::_Exit(thrown == 0 ? 0 : 1);
  };
  EXPECT_EXIT(start_at_each_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace libquorvane::ipc
