// ctest-label: integration
#include "src/ipc/ipc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "libs/base/platform/proc_snapshot.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_test_support.h"

namespace libquorvane::ipc {
namespace {

namespace fs = std::filesystem;
using testing::ForkedProcess;
using testing::IpcTestApp;
using testing::run;

constexpr uid_t kNobody = 65534;

// A copy of this program started by the executable check only has to exist for a while.
const bool kSleeper = [] {
  // Runs during static initialisation, before the tests start, so a child that execs the copied
  // binary with this variable set sleeps here instead of running the suite. The 30 seconds bound
  // its life if nothing kills it.
  if (::getenv("PV_IPC_TEST_SLEEP")) {
    ::sleep(30);
    ::_exit(0);
  }
  return false;
}();

// The defaults double as the answer for a path that lstat cannot examine. A uid of 0 alone
// therefore does not prove that root owns an entry; `exists` or the mode has to be checked with
// it.
struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  bool exists = false;
};
Stat lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // directory whose raw mode is 040700 compares equal to 0700.
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, true};
}

asio::awaitable<void> echo_frames(IpcConnection connection) {
  for (;;) {
    auto frame = co_await ipc_next_raw(connection);
    if (!frame) co_return;
    if (!co_await ipc_send_raw(connection, *frame)) co_return;
  }
}

// A child that serves `postfix` with an echo of raw frames through the server's own accept
// loop, so the peer checks under test are the ones every channel runs.
// `desktop` names the active user to the service channels' check (none: this machine's source).
int serve_echo(const std::string& postfix, const std::function<void()>& ready,
               DesktopSessionSource* desktop = nullptr) {
  SystemDesktopSessionSource system;
  if (!desktop) desktop = &system;
  asio::io_context ctx;
  vqz_common::runtime::BlockingPool pool(1);
  auto peer_checks = pool.lane(1);
  int code = 0;
  // The coroutine works through references to this function's locals. That holds because
  // `ctx.run()` below blocks until the coroutine is done.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await ipc_server_start(postfix);
        if (!listener) {
          // Ending the coroutine leaves `ctx` without work, so `run()` returns and the child exits
          // with 2, without having reported that it is ready.
          code = 2;
          co_return;
        }
        // Called once the listener exists, so a parent that waited for this signal can connect at
        // once.
        ready();
        ConnectionServer echo = echo_frames;
        co_await ipc_accept_loop(*listener, std::move(echo), peer_checks, *desktop);
      },
      asio::detached);
  ctx.run();
  return code;
}

// Connects, sends one frame and waits for its echo: "echo", or the error text.
asio::awaitable<std::string> try_echo_at(std::string path) {
  auto connection = co_await connect_ipc_path(path, 1000);
  if (!connection) co_return "connect: " + connection.error().message();
  const ByteVector ping{'p', 'i', 'n', 'g'};
  // A refused peer may still manage to send, because the server closes without reading; the
  // refusal then shows up at the reply. Neither error gets the "connect: " prefix, which is how
  // `echo_as` tells a failed connect from a closed connection.
  if (auto sent = co_await ipc_send_raw(*connection, ping); !sent) co_return sent.error().message();
  auto reply = co_await timeout_future(2000, ipc_next_raw(*connection));
  if (!reply) co_return reply.error().message();
  co_return *reply == ping ? std::string("echo") : std::string("garbled");
}
asio::awaitable<std::string> try_echo(std::string postfix) {
  co_return co_await try_echo_at(vqz_common::config::ipc_path(postfix));
}

// The answer of try_echo from a forked child running as `uid`: exit code 0 for "echo", 1 when
// the server closed the connection unread, 2 when the connect itself failed.
int echo_as(uid_t uid, const std::string& postfix) {
  // Worked out before the fork, so the child uses the path that belongs to the caller's uid even
  // after it has changed its own.
  const std::string path = vqz_common::config::ipc_path(postfix);
  ForkedProcess client([&](const std::function<void()>&) {
    if (uid != ::geteuid() && !testing::become_user(uid, uid)) return 4;
    const std::string answer = run(try_echo_at(path));
    return answer == "echo" ? 0 : answer.starts_with("connect: ") ? 2 : 1;
  });
  return client.wait_exit();
}

TEST(IpcServerTest, FreshEndpointThenSecondServerRefusedWhileFirstKeepsServing) {
  IpcTestApp app;
  ForkedProcess server([](const auto& ready) { return serve_echo("", ready); });
  ASSERT_TRUE(server.wait_ready());

  const Stat dir = lstat_of(app.user_dir());
  EXPECT_EQ(dir.mode, 0700u);
  EXPECT_EQ(dir.uid, ::geteuid());
  EXPECT_EQ(lstat_of(vqz_common::config::ipc_path("")).mode, 0600u);
  EXPECT_EQ(lstat_of(ipc_pid_path(vqz_common::config::ipc_path(""))).mode, 0600u);
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path(""))), server.pid());
  EXPECT_EQ(run(try_echo("")), "echo");

  // The first server runs in a child process, so this attempt from the parent meets an endpoint
  // held by a live process. The checks after it show that the failed start left both the socket
  // and the pid file as they were.
  auto second = run(ipc_server_start(""));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            std::error_code(EADDRINUSE, std::generic_category()).message());
  EXPECT_EQ(run(try_echo("")), "echo");
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path(""))), server.pid());
}

TEST(IpcServerTest, TheListeningSocketIsClosedOnExec) {
  // A program this process starts must not hold the listener: it would keep the endpoint
  // taking connections that nobody accepts after this process has gone.
  IpcTestApp app;
  auto flags = []() -> asio::awaitable<int> {
    auto listener = co_await ipc_server_start("");
    if (!listener) co_return -1;
    co_return ::fcntl(listener->acceptor.native_handle(), F_GETFD);
  };
  const int got = run(flags());
  // This assertion has to come before the flag test: -1, the value for a failed start or a failed
  // fcntl, has all its bits set, so `got & FD_CLOEXEC` would be true for it.
  ASSERT_GE(got, 0);
  EXPECT_TRUE(got & FD_CLOEXEC);
}

TEST(IpcServerTest, StaleSocketOfADeadServerIsReplaced) {
  IpcTestApp app;
  {
    ForkedProcess server([](const auto& ready) { return serve_echo("_cm", ready); });
    ASSERT_TRUE(server.wait_ready());
  }  // killed: its socket file and pid file stay behind
  ASSERT_TRUE(lstat_of(vqz_common::config::ipc_path("_cm")).exists);
  // ECONNREFUSED rather than ENOENT proves the state this test needs: the socket file is there,
  // but no process listens on it.
  EXPECT_EQ(run(try_echo("_cm")),
            "connect: " + std::error_code(ECONNREFUSED, std::generic_category()).message());

  ForkedProcess next([](const auto& ready) { return serve_echo("_cm", ready); });
  ASSERT_TRUE(next.wait_ready());
  EXPECT_EQ(run(try_echo("_cm")), "echo");
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path("_cm"))), next.pid());
}

TEST(IpcServerTest, LinkedOrForeignDirectoryIsRefusedAndLeftAlone) {
  IpcTestApp app;
  const fs::path target = fs::temp_directory_path() / fmt::format("{}-target", app.name());
  fs::create_directories(target);
  fs::create_symlink(target, app.user_dir());
  // The link leads to a real, usable directory, so the refusal is due to the link itself. The
  // target staying empty shows that nothing was created through it.
  auto linked = run(ipc_server_start(""));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message().starts_with(
      "failed to open ipc parent dir (no-follow): postfix=, parent=" + app.user_dir().string()))
      << linked.error().message();
  EXPECT_TRUE(fs::is_empty(target));
  fs::remove(app.user_dir());
  fs::remove_all(target);

  // A file where the directory should be.
  { std::ofstream(app.user_dir()) << "x"; }
  auto file = run(ipc_server_start(""));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("failed to open ipc parent dir (no-follow)"));
  fs::remove(app.user_dir());

  // The two cases above have already run for an ordinary user. From here on the uid is 0, which is
  // why the message below can have "expected uid 0" written into it.
  if (::geteuid() != 0) GTEST_SKIP() << "foreign ownership needs root";
  fs::create_directory(app.user_dir());
  ASSERT_EQ(::chown(app.user_dir().c_str(), kNobody, kNobody), 0);
  // The server refuses the folder and says whose it is and what to do; a client of the same
  // user meets the same error before it connects, rather than a missing socket.
  const std::string dir = app.user_dir().string();
  const std::string said = fmt::format(
      "unsafe ipc parent owner, postfix=, expected uid 0, got {}: {}; the folder belongs to user "
      "nobody (uid {}), not to this user, so the program will not use it: remove it (as root or "
      "as its owner, rm -r {}) and start the program again",
      kNobody, dir, kNobody, dir);
  auto foreign = run(ipc_server_start(""));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), said);
  EXPECT_EQ(foreign.error().kind(), base::ErrorKind::kPermission);
  EXPECT_TRUE(is_unsafe_ipc_dir(foreign.error()));
  EXPECT_TRUE(fs::is_empty(app.user_dir()));
  auto client = run(ipc_connect(1000, ""));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), said);
  EXPECT_TRUE(is_unsafe_ipc_dir(client.error()));
}

TEST(IpcServerTest, LeftoverEntryThatIsNotOurSocketIsRefused) {
  IpcTestApp app;
  fs::create_directory(app.user_dir());
  ::chmod(app.user_dir().c_str(), 0700);
  { std::ofstream(vqz_common::config::ipc_path("")) << "not a socket"; }
  // The directory already has the right owner and mode, so the plain file under the socket's name
  // is the sole obstacle. It must stop the start and still be there afterwards.
  auto refused = run(ipc_server_start(""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "refusing preexisting ipc entry that is not our socket"))
      << refused.error().message();
  EXPECT_TRUE(fs::is_regular_file(vqz_common::config::ipc_path("")));
}

TEST(IpcServerTest, WrongModeIsRepairedAndScrubbed) {
  IpcTestApp app;
  fs::create_directory(app.user_dir());
  ::chmod(app.user_dir().c_str(), 0755);
  { std::ofstream(ipc_pid_path(vqz_common::config::ipc_path(""))) << "not a pid"; }
  // Here the directory belongs to the user who starts the server, so the start succeeds: 0755
  // becomes 0700, and the text that is no pid gives way to the server's pid.
  ForkedProcess server([](const auto& ready) { return serve_echo("", ready); });
  ASSERT_TRUE(server.wait_ready());
  EXPECT_EQ(lstat_of(app.user_dir()).mode, 0700u);
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path(""))), server.pid());
  EXPECT_EQ(run(try_echo("")), "echo");
}

TEST(IpcServerTest, RootTakesOverAServiceDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  IpcTestApp app;
  fs::create_directory(app.service_dir());
  ASSERT_EQ(::chown(app.service_dir().c_str(), kNobody, kNobody), 0);
  ::chmod(app.service_dir().c_str(), 0777);
  { std::ofstream(vqz_common::config::ipc_path("_uinput_test")) << "planted"; }
  // Unlike a user folder, a service folder owned by another uid is not refused when root starts a
  // channel; it is taken over, and the start gets past the planted file. The resulting 0711 lets
  // other users reach a known name without listing the folder, and 0666 lets them connect, which
  // leaves the choice of whom to serve to the peer check.
  ForkedProcess server([](const auto& ready) { return serve_echo("_uinput_test", ready); });
  ASSERT_TRUE(server.wait_ready());
  const Stat dir = lstat_of(app.service_dir());
  EXPECT_EQ(dir.uid, 0u);
  EXPECT_EQ(dir.mode, 0711u);
  EXPECT_EQ(lstat_of(vqz_common::config::ipc_path("_uinput_test")).mode, 0666u);
}

// Another user made the service folder before root's first channel took it over, and left
// entries under the names of a channel that starts later: by then the folder is root's and
// correct, yet what was planted must neither stop that channel nor be written through.
TEST(IpcServerTest, EntriesPlantedBeforeTheTakeoverAreClearedForEveryServiceChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  IpcTestApp app;
  fs::create_directory(app.service_dir());
  ASSERT_EQ(::chown(app.service_dir().c_str(), kNobody, kNobody), 0);
  ::chmod(app.service_dir().c_str(), 0777);
  const fs::path victim = app.user_dir(0) / "victim";
  fs::create_directories(victim.parent_path());
  { std::ofstream(victim) << "keep"; }
  const std::string socket = vqz_common::config::ipc_path("_uinput_late");
  { std::ofstream(socket) << "planted"; }
  ASSERT_EQ(::chown(socket.c_str(), kNobody, kNobody), 0);
  // A hard link is not a symbolic link, so a no-follow open would accept it. If the late server
  // rewrote the existing pid file in place, its pid would land in `victim`, and the comparison
  // with "keep" would fail.
  fs::create_hard_link(victim, ipc_pid_path(socket));

  ForkedProcess first([](const auto& ready) { return serve_echo("_uinput_first", ready); });
  ASSERT_TRUE(first.wait_ready());
  ASSERT_EQ(lstat_of(app.service_dir()).uid, 0u);

  ForkedProcess late([](const auto& ready) { return serve_echo("_uinput_late", ready); });
  ASSERT_TRUE(late.wait_ready());
  EXPECT_EQ(run(try_echo("_uinput_late")), "echo");
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(read_pid_file(ipc_pid_path(socket)), late.pid());
}

TEST(IpcServerTest, PidFileThatIsALinkIsNeitherReadNorFollowed) {
  IpcTestApp app;
  fs::create_directory(app.user_dir());
  ::chmod(app.user_dir().c_str(), 0700);
  const fs::path victim = app.user_dir() / "victim";
  { std::ofstream(victim) << "123"; }
  fs::create_symlink(victim, ipc_pid_path(vqz_common::config::ipc_path("")));
  // The target holds a well-formed number, so an empty result means the link was not followed;
  // reading through it would give 123.
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path(""))), std::nullopt);
  auto written = write_pid_file(ipc_pid_path(vqz_common::config::ipc_path("")));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("failed to open pid file with no-follow"));
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "123");
}

TEST(IpcServerTest, RemoveDirEntryRefusesSlashes) {
  auto r = remove_dir_entry_at(AT_FDCWD, "/tmp/x", "a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid ipc parent entry name (contains '/'): parent=/tmp/x, entry=a/b");
  // An entry that does not exist counts as removed, so a caller can clear a name without looking
  // for it first.
  EXPECT_TRUE(remove_dir_entry_at(AT_FDCWD, "/tmp", "pv-surely-missing-entry"));
}

// The peer checks, with clients of other uids in processes of their own.
TEST(IpcServerTest, UserChannelTakesOnlyItsUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  IpcTestApp app;
  ForkedProcess server([](const auto& ready) { return serve_echo("_cm", ready); });
  ASSERT_TRUE(server.wait_ready());
  // The directory keeps other users out already; open it up to reach the socket check.
  EXPECT_EQ(echo_as(kNobody, "_cm"), 2);
  ::chmod(app.user_dir().c_str(), 0711);
  ::chmod(vqz_common::config::ipc_path("_cm").c_str(), 0666);
  // With 0711 on the folder and 0666 on the socket, file modes no longer stop uid 65534: its
  // connect now succeeds and its result turns from 2 into 1, closed by the peer check.
  EXPECT_EQ(echo_as(0, "_cm"), 0);
  EXPECT_EQ(echo_as(kNobody, "_cm"), 1);
}

TEST(IpcServerTest, ServiceChannelTakesRootOrTheActiveUserRunningOurExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  IpcTestApp app;
  // Root is served in both rounds, while uid 65534 gets 0 when it is the active user and 1 when
  // that is 1000. The clients are forks of this program and so run the server's own executable,
  // which leaves the uid to decide.
  for (const std::string active : {"1000", "65534"}) {
    testing::FakeDesktopSessionSource source;
    source.cached_uid = [active] { return std::optional<std::string>(active); };
    ForkedProcess server(
        [&source](const auto& ready) { return serve_echo("_uinput_test", ready, &source); });
    ASSERT_TRUE(server.wait_ready());
    EXPECT_EQ(echo_as(0, "_uinput_test"), 0);
    EXPECT_EQ(echo_as(kNobody, "_uinput_test"), active == "65534" ? 0 : 1) << active;
  }
}

TEST(IpcServerTest, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another uid";
  IpcTestApp app;
  ForkedProcess server([](const auto& ready) {
    if (!testing::become_user(kNobody, kNobody)) return 4;
    return serve_echo("", ready);
  });
  ASSERT_TRUE(server.wait_ready());
  // The server created its endpoint under its own uid, so the path is built for uid 65534 and not
  // for the root caller.
  const std::string path = (app.user_dir(kNobody) / "ipc").string();
  auto outcome = [](std::string path, std::uint32_t uid) -> asio::awaitable<std::string> {
    auto connection = co_await connect_ipc_path_of(path, 1000, uid);
    co_return connection ? std::string("connected") : connection.error().message();
  };
  // 65534 is neither 1000 nor 0, so the client side refuses the server. Passing the server's real
  // uid lets the same path through.
  EXPECT_EQ(run(outcome(path, 1000)),
            fmt::format("refusing ipc endpoint {} served by uid {}, expected uid 1000 or root",
                        path, kNobody));
  EXPECT_EQ(run(outcome(path, kNobody)), "connected");
}

TEST(IpcServerTest, ExecutableCheckComparesCanonicalFiles) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("pv-ipc-exe-check-{}", ::getpid());
  fs::create_directories(dir);
  // A byte-for-byte copy at another path: the contents are equal, so the check has to tell the two
  // apart by location.
  fs::copy_file("/proc/self/exe", dir / "copy");
  ::chmod((dir / "copy").c_str(), 0755);
  EXPECT_TRUE(check_peer_executable(::getpid(), "_service"));
  // Another copy of the program: a child that execs it (it just sleeps until killed).
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string exe = (dir / "copy").string();
    ::setenv("PV_IPC_TEST_SLEEP", "1", 1);
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(9);
  }
  bool exec_done = false;
  // Until exec takes effect, the child's /proc link still names this program and the check would
  // find no mismatch. Up to 200 tries of 10 ms give it about two seconds, and `ec` keeps an
  // unreadable link from throwing.
  for (int i = 0; i < 200 && !exec_done; ++i) {
    std::error_code ec;
    exec_done = fs::read_symlink(fmt::format("/proc/{}/exe", child), ec) == dir / "copy";
    if (!exec_done) ::usleep(10000);
  }
  // Runs while the child is alive, because the check reads its /proc entry. The assertions wait
  // until the child has been killed and reaped, so a failing one leaves no process behind.
  auto mismatch = check_peer_executable(child, "_service");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(exec_done);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            fmt::format("Peer executable path mismatch on ipc channel '_service': peer_pid={}, "
                        "peer_exe='{}', current_exe='{}'",
                        child, (dir / "copy").string(),
                        base::platform::own_executable_canonical()->string()));
  // This pid lies above the highest one Linux can hand out, 4194304, so its /proc entry cannot
  // exist.
  auto gone = check_peer_executable(999999999, "_service");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with(
      "Failed to read peer executable link '/proc/999999999/exe': "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace libquorvane::ipc
