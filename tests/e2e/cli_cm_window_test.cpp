// The program's connection manager ("--cm") as a real process: hidden on Xvfb with a session bus
// of its own, in a /tmp and a loopback-only network of its own. The test speaks the server's side
// of a session's "_cm" connection: the login reaches the connection manager, a frame that is no
// value and a chat value are taken, and the server's `Close` of the last session ends the
// process with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "src/ipc/data/data.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "tests/e2e/cli_support.h"
#include "tests/support/dbus_session.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::wait_until;

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

using test_support::run;

class CmWindowCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program runs in a mount namespace made as root";
    SKIP_WITHOUT_NAMESPACES(cli_e2e::kProgramNamespaces);
    program_ = cli_e2e::copy_program(dir_.path());
    fs::copy_file(cli_e2e::built_engine(), dir_.path() / "libsciter-gtk.so");
    fs::create_directories(tmp_);
    ::chmod(tmp_.c_str(), 01777);
    cli_e2e::adopt_window_orphans();
  }
  // The window's web processes are given the time to end by themselves.
  void TearDown() override { test_support::web_processes_ended(); }

  test_support::TempHome home_;
  test_support::TempDir dir_;
  fs::path program_;
  // The program's /tmp: this folder, where the test reaches the "_cm" socket as the server would.
  fs::path tmp_ = dir_.path() / "tmp";
};

TEST_F(CmWindowCliTest, ALoginReachesItAndTheLastSessionsCloseEndsTheProcess) {
  auto x = test_support::Xvfb::start({});
  ASSERT_TRUE(x) << x.error().message();
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(bus) << bus.error().message();

  std::map<std::string, std::string> env = (*x)->env();
  for (const auto& [k, v] : (*bus)->env()) env[k] = v;
  env["XDG_RUNTIME_DIR"] = home_.root().string();
  const fs::path out = home_.root() / "cm.out";
  std::vector<std::string> argv = {"/bin/sh",         "-c",  "exec \"$@\" >\"$CM_OUT\" 2>&1", "sh",
                                   program_.string(), "--cm"};
  base::ProcessOptions options;
  options.env = home_.env();
  for (auto& [k, v] : env) options.env[k] = v;
  options.env["TMPDIR"] = "/tmp";
  options.env["CM_OUT"] = out.string();
  options.unset_env = {"APPDIR", "WAYLAND_DISPLAY"};
  auto keep = e2e_tmp::kept_under_tmp({program_, home_.root(), (*bus)->socket_path()});
  keep.push_back("/tmp/.X11-unix");
  test_support::NamespaceSetup setup(cli_e2e::kProgramNamespaces);
  setup.private_tmp(keep, tmp_).hardware_address();
  auto child = test_support::spawn_in_namespaces(setup, argv, options);
  ASSERT_TRUE(child) << child.error().message();

  const std::string socket = (tmp_ / "QuorvaneInternal-0" / "ipc_cm").string();
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || !child->running(); }, 60s, 100ms))
      << read_text(out);
  ASSERT_TRUE(child->running()) << read_text(out);

  namespace d = libquorvane::ipc::data;
  // Every awaitable is named before it is awaited (g++ 12 destroys a temporary argument inside
  // a co_await expression twice).
  const auto sent = run([](std::string socket, fs::path home) -> asio::awaitable<bool> {
    auto connecting = libquorvane::ipc::connect_ipc_path(socket, 5000);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return false;
    bool ok = true;
    auto send = [&](libquorvane::ipc::Data value) -> asio::awaitable<void> {
      auto sending = libquorvane::ipc::ipc_send(*connection, value);
      ok = (co_await std::move(sending)).has_value() && ok;
    };
    d::Login login;
    login.id = 7;
    login.peer_id = "123456789";
    login.name = "e2e peer";
    login.keyboard = true;
    auto sending_login = send(libquorvane::ipc::Data{login});
    co_await std::move(sending_login);
    // A frame that is no value is dropped; the session goes on.
    const std::vector<std::uint8_t> junk = {0xff, 0xfe, ' ', 'n', 'o', ' ', 'j', 's', 'o', 'n'};
    auto sending_junk = connection->send_frame(junk);
    ok = (co_await std::move(sending_junk)).has_value() && ok;
    auto sending_chat = send(libquorvane::ipc::Data{d::ChatMessage{"hallo <b>"}});
    co_await std::move(sending_chat);
    // The connection manager has the session once its log names it.
    for (int i = 0; i < 300 && cli_e2e::all_logs(home).find("conn_id: 7") == std::string::npos;
         ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto waiting = t.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    auto sending_close = send(libquorvane::ipc::Data{d::Close{}});
    co_await std::move(sending_close);
    // The connection manager ends, and the connection with it (whatever it still sent).
    for (int i = 0; i < 100; ++i) {
      auto reading = libquorvane::ipc::next_timeout(*connection, 30000);
      auto next = co_await std::move(reading);
      if (!next || !next->has_value()) break;
    }
    co_return ok;
  }(socket, home_.home()));
  EXPECT_TRUE(sent) << read_text(out);
  const std::string logs = cli_e2e::all_logs(home_.home());
  EXPECT_THAT(logs, ::testing::HasSubstr("conn_id: 7"));
  EXPECT_THAT(logs, ::testing::HasSubstr("cm ipc connection closed from connection request"));

  EXPECT_TRUE(wait_until([&] { return !child->running(); }, 30s, 100ms))
      << "the connection manager did not end\n"
      << read_text(out);
  auto status = child->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(out);
}

}  // namespace
