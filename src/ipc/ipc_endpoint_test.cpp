#include "src/ipc/ipc_endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "libs/base/platform/linux/fake_command_runner.h"
#include "libs/base/platform/proc_snapshot.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_test_support.h"

namespace libquorvane::ipc {
namespace {

namespace fs = std::filesystem;
using testing::IpcTestApp;

TEST(IpcEndpointTest, PostfixChoosesDirectoryAndName) {
  IpcTestApp app;
  const std::string user = fmt::format("/tmp/{}-{}", app.name(), ::geteuid());
  const std::string service = fmt::format("/tmp/{}-service", app.name());
  struct Case {
    std::string postfix;
    bool service;
    std::string path;
  };
  const Case cases[] = {
      {"", false, user + "/ipc"},
      {"_cm", false, user + "/ipc_cm"},
      {"_service", true, service + "/ipc_service"},
      {"_service2", false, user + "/ipc_service2"},
      {"_uinput_", true, service + "/ipc_uinput_"},
      {"_uinput_keyboard", true, service + "/ipc_uinput_keyboard"},
      {"_uinput", false, user + "/ipc_uinput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vqz_common::config::is_service_postfix(c.postfix), c.service) << c.postfix;
    EXPECT_EQ(vqz_common::config::ipc_path(c.postfix), c.path) << c.postfix;
  }
  EXPECT_EQ(vqz_common::config::ipc_dir(1000, ""),
            fs::path(fmt::format("/tmp/{}-1000", app.name())));
  EXPECT_EQ(ipc_pid_path(user + "/ipc"), user + "/ipc.pid");
}

TEST(IpcEndpointTest, UidTextParsing) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"1000", 1000u},    {"  1000 \n", 1000u}, {"+1000", 1000u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1000", {}},        {"+", {}},        {"-", {}},
      {"", {}},           {"10a", {}},          {"++1", {}},      {"0", 0u},
  };
  for (const auto& [text, uid] : cases) EXPECT_EQ(parse_uid_text(text), uid) << text;
}

TEST(IpcEndpointTest, ActiveUidFromCacheThenSeat0) {
  testing::FakeDesktopSessionSource source;
  source.cached_uid = [] { return std::optional<std::string>(" +1000 "); };
  source.seat0 = [](const std::vector<int>& c) {
    return std::vector<std::string>(c.size(), "1001");
  };
  EXPECT_EQ(source.active_user_uid(), 1000u);
  source.cached_uid = [] { return std::optional<std::string>(); };
  EXPECT_EQ(source.active_user_uid(), 1001u);
  source.seat0 = [](const std::vector<int>& c) { return std::vector<std::string>(c.size()); };
  EXPECT_EQ(source.active_user_uid(), std::nullopt);
  source.cached_uid = [] { return std::optional<std::string>("-5"); };
  EXPECT_EQ(source.active_user_uid(), std::nullopt);
}

// A question loginctl fails to answer (no login manager runs) is not asked again at once by the
// same source; one it answers is asked every time.
TEST(IpcEndpointTest, LoginctlIsNotAskedAgainAtOnceWhatItFailedToAnswer) {
  base::platform::linux::testing::ScriptedRunner runner;
  const std::string loginctl = base::platform::linux::find_command_path("loginctl", runner);
  runner.answers[loginctl] = "SESSION UID USER SEAT TTY\nc7 1000 ann seat0 tty2\n";
  runner.answers[loginctl + " show-session -p State c7"] = "State=active\n";
  const std::string type = loginctl + " show-session -p Type c7";
  runner.answers[type] = "";
  runner.statuses[type] = 1;
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  LoginctlDesktopSessionSource source(runner, no_env);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(source.seat0_values({0, 1}), (std::vector<std::string>{"c7", "1000"}));
    EXPECT_EQ(source.session_property("c7", "Type"), "");
  }
  // The list and the state three times; the type that failed once.
  EXPECT_EQ(runner.count(loginctl), 7u);
  EXPECT_EQ(runner.count(type), 1u);
  // The memory is the source's own: another source asks at once.
  LoginctlDesktopSessionSource other(runner, no_env);
  EXPECT_EQ(other.session_property("c7", "Type"), "");
  EXPECT_EQ(runner.count(type), 2u);
}

TEST(IpcEndpointTest, WaylandGreeterOnlyForGdmOrSddmOnWayland) {
  struct Case {
    std::string user, type;
    bool expected;
  };
  const Case cases[] = {{"gdm", "wayland", true},
                        {"sddm", "wayland", true},
                        {"gdm", "x11", false},
                        {"alice", "wayland", false},
                        {"GDM", "wayland", false}};
  for (const auto& c : cases) {
    testing::FakeDesktopSessionSource source;
    source.seat0 = [c](const std::vector<int>& columns) {
      std::vector<std::string> out;
      for (int col : columns) out.push_back(col == 0 ? "c1" : col == 2 ? c.user : "1000");
      return out;
    };
    source.property = [c](const std::string& session, const std::string& property) {
      return session == "c1" && property == "Type" ? c.type : std::string();
    };
    EXPECT_EQ(source.is_login_screen_wayland(), c.expected) << c.user << " " << c.type;
  }
}

TEST(IpcEndpointTest, ChoiceAmongServerUids) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    V uids;
    bool greeter;
    std::optional<std::uint32_t> active;
    std::variant<std::uint32_t, std::string> expected;
  };
  const Case cases[] = {
      {{}, false, 1000u, 1000u},
      {{}, false, {}, std::string("No --server process found for user main IPC")},
      // A lone server of someone who is not at the desk is not the desktop user's: root's
      // commands (a new permanent password among them) go to the active user's channel.
      {{1001}, false, 1000u, 1000u},
      {{1001}, true, 120u, 120u},
      {{1001}, false, {}, 1001u},
      {{0}, true, 120u, 0u},
      {{1000}, false, 1000u, 1000u},
      {{1000, 0, 1000}, false, 1000u, 1000u},
      {{1000, 0}, true, 1000u, 0u},
      {{1000, 1001}, false, {}, std::string("Multiple --server processes found for user main IPC")},
      {{1000, 1001}, true, 1001u, 1001u},
      {{1000, 1001},
       false,
       1002u,
       std::string("Multiple --server processes found for user main IPC")},
  };
  for (const auto& c : cases) {
    auto got = choose_user_server_uid(c.uids, c.greeter, c.active);
    if (std::holds_alternative<std::uint32_t>(c.expected)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<std::uint32_t>(c.expected));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
  }
}

TEST(IpcEndpointTest, ServerProcessesOfOtherExecutablesAreIgnored) {
  const fs::path self = *base::platform::own_executable_canonical();
  const fs::path dir = fs::temp_directory_path() / fmt::format("pv-ipc-exe-{}", ::getpid());
  fs::create_directories(dir);
  fs::create_symlink(self, dir / "link");
  fs::copy_file("/proc/self/exe", dir / "copy");
  auto entry = [](pid_t pid, fs::path exe, std::optional<std::uint32_t> uid,
                  std::vector<std::string> args) {
    return base::platform::ProcessRecord{pid, uid, std::move(exe), std::move(args), "x"};
  };
  const std::vector<base::platform::ProcessRecord> snapshot = {
      entry(10, self, 1000, {"p", "--server"}),
      entry(11, dir / "link", 0, {"p", "--server"}),     // same file through a link
      entry(12, dir / "copy", 1001, {"p", "--server"}),  // another copy: ignored
      entry(13, self, 1002, {"p", "--tray"}),            // another role: ignored
      entry(14, self, 1003, {"--server"}),               // too few arguments: ignored
      entry(99, self, 1004, {"p", "--server"}),          // ourselves: ignored
  };
  auto uid = find_user_server_uid_in(snapshot, 99, self, false, 1000);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 1000u);
  auto greeter = find_user_server_uid_in(snapshot, 99, self, true, 1000);
  EXPECT_EQ(greeter.value_or(77), 0u);
  auto none = find_user_server_uid_in(snapshot, 99, self, false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Multiple --server processes found for user main IPC");
  auto no_uid = find_user_server_uid_in({entry(10, self, std::nullopt, {"p", "--server"})}, 99,
                                        self, false, 1000);
  ASSERT_FALSE(no_uid);
  EXPECT_EQ(no_uid.error().message(), "Failed to read --server process uid");
  fs::remove_all(dir);
}

TEST(IpcEndpointTest, RoutingFlagIsPerThreadAndOnlyForRootOnTheMainChannel) {
  IpcTestApp app;
  {
    testing::FakeDesktopSessionSource desktop;
    RouteMainIpcToUser on(&desktop);
    EXPECT_EQ(route_main_ipc_to_user(), &desktop);
    bool other_thread = true;
    std::thread([&] { other_thread = route_main_ipc_to_user() != nullptr; }).join();
    EXPECT_FALSE(other_thread);
    // A service postfix never routes.
    EXPECT_EQ(*ipc_connect_path("_service"), vqz_common::config::ipc_path("_service"));
    if (::geteuid() != 0) {
      EXPECT_EQ(*ipc_connect_path(""), vqz_common::config::ipc_path(""));
    }
  }
  EXPECT_EQ(route_main_ipc_to_user(), nullptr);
  EXPECT_EQ(*ipc_connect_path(""), vqz_common::config::ipc_path(""));
}

}  // namespace
}  // namespace libquorvane::ipc
