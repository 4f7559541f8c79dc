// The connection manager ("--cm") and the per-user server ("--server") as real processes of the
// desktop user (uid 65534), the manager hidden on the server's Xvfb with a session bus of its
// own. A peer that logs in without a password waits for the manager: its page shows the request,
// a script run in the page (the test build's page hook) clicks "Accept", and the session is on.
// Chat goes from the peer to the page and from the page's chat box to the peer. A file-transfer
// session (tools/headless-client) sends a tree up, which the manager writes below the job's
// folder, and down again; a second session recreates the tree's empty folders through the
// manager. The end of the first session leaves the manager running, the last one's ends it with
// status 0.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/proto/debug_form.h"
#include "libs/vqz_common/config/config.h"
#include "tests/e2e/file_tree.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/support/dbus_session.h"
#include "tests/support/wait_until.h"

namespace {

using namespace server_e2e;
using nlohmann::json;
using vqz_common::transport::FramedStream;
using namespace peer_exchange;
using namespace file_tree;
using headless_e2e::HeadlessProcess;

const std::string kNotUtf8 = "bad\xff\xfe.bin";

bool is_call(const json& j, std::string_view name) {
  return j.is_object() && j.value("event", "") == "call" && j.value("name", "") == name;
}

// What the page hook runs in the manager's page, polling the page's own state: it accepts every
// request with the "Accept" button and answers every chat message of a peer through the chat
// box. Each step is reported on the console.
constexpr std::string_view kPageScript = R"js(
// Nothing in the script ends the page's script element: </script><!-- <script>
var accepted = {}, answered = {};
setInterval(function () {
  connections.forEach(function (c) {
    var accept = document.getElementById('accept');
    if (!c.authorized && !accepted[c.id] && accept) {
      accepted[c.id] = true;
      console.log('page hook: accept #' + c.id + ' ' + c.peer_id);
      accept.click();
    }
    c.msgs.forEach(function (m, i) {
      if (m.name == 'me' || answered[c.id + ':' + i]) return;
      answered[c.id + ':' + i] = true;
      console.log('page hook: chat from the peer: ' + m.text);
      var input = document.querySelector('.chatbox input');
      input.value = 'hello from the page';
      document.querySelector('.chatbox .send [role=button]').click();
    });
  });
}, 100);
'watching ' + connections.length;
)js";

// Who starts the manager: the test before any peer comes (as the desktop session would), or
// the server when the first login finds none.
enum class Manager { kStartedFirst, kStartedByTheServer };

// Every folder below `root`, by its name relative to `root`.
std::set<std::string> folders_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class CmSessionTest : public headless_e2e::HeadlessSessionTest {
 protected:
  static constexpr uid_t kDesktopUser = 65534;

  void SetUp() override {
    HeadlessSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::signal(SIGPIPE, SIG_IGN);
    // logind's seat record names the user as the one at the console: a file-transfer session is
    // refused while nobody is logged on.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    run_mounted_ = true;
    fs::create_directories("/run/systemd/seats");
    ASSERT_TRUE(base::write_file_atomic("/run/systemd/seats/seat0",
                                        "ACTIVE_UID=" + std::to_string(kDesktopUser) + "\n"));
    ::chmod("/run/systemd/seats/seat0", 0644);
  }

  void TearDown() override {
    cm_.reset();
    HeadlessSessionTest::TearDown();
    bus_.reset();
    if (run_mounted_) ::umount2("/run", MNT_DETACH);
  }

  // The server with no password (only the desktop user's click lets a peer in) and the manager
  // with the page hook; one started first has its page loaded on return. `before_server`
  // prepares the HOME further (everything in it goes to the user).
  void start(Manager who, const std::function<void()>& before_server = {}) {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone,
                                                kDesktopUser);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    const fs::path script = home_->root() / "page-script.js";
    ASSERT_TRUE(base::write_file_atomic(script, std::string(kPageScript)));
    const fs::path runtime = home_->root() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::map<std::string, std::string> manager_env = bus_->env();
    manager_env["XDG_RUNTIME_DIR"] = runtime.string();
    // The accessibility bridge would wait for a bus this test does not run.
    manager_env["NO_AT_BRIDGE"] = "1";
    manager_env["PELVANTOR_TEST_PAGE_SCRIPT"] = script.string();
    // A manager the server starts inherits the server's environment and output.
    manager_output_ = output_;
    if (who == Manager::kStartedByTheServer) more_server_env_ = manager_env;
    start_registered({{"verification-method", "use-permanent-password"}}, before_server);
    ASSERT_FALSE(id_.empty()) << diagnostics();
    if (who == Manager::kStartedByTheServer) return;

    auto env = server_env();
    env.merge(manager_env);
    manager_output_ = home_->root() / "cm-output.txt";
    cm_ = std::make_unique<Program>(
        kSetpriv,
        std::vector<std::string>{"--reuid=" + std::to_string(kDesktopUser),
                                 "--regid=" + std::to_string(kDesktopUser), "--clear-groups",
                                 kProgram.string(), "--cm"},
        env, manager_output_);
    ASSERT_TRUE(cm_->started());
    const fs::path endpoint = vqz_common::config::ipc_dir(kDesktopUser, "_cm") / "ipc_cm";
    ASSERT_TRUE(wait_ipc_endpoint(*cm_, endpoint, 60s)) << cm_diagnostics();
    ASSERT_TRUE(wait_cm_output("page script result: watching 0", 60s)) << cm_diagnostics();
  }

  std::string cm_output() const { return read_text(manager_output_); }
  std::string cm_diagnostics() const { return "manager:\n" + cm_output() + "\n" + diagnostics(); }

  bool wait_cm_output(const std::string& part, std::chrono::milliseconds limit = 30s) const {
    return test_support::wait_until([&] { return cm_output().find(part) != std::string::npos; },
                                    limit, 50ms);
  }

  // This test's processes (its descendants; tests beside it share the process table) that run
  // as a connection manager.
  static std::vector<pid_t> manager_processes() {
    const std::vector<ProcessEntry> table = process_table();
    std::map<pid_t, pid_t> parent;
    for (const ProcessEntry& p : table) parent[p.pid] = p.parent;
    const auto ours = [&](pid_t pid) {
      for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = parent.contains(pid) ? parent[pid] : 0;
        if (pid == ::getpid()) return true;
      }
      return false;
    };
    std::vector<pid_t> out;
    for (const ProcessEntry& p : table) {
      if (p.state == 'Z' || !ours(p.pid)) continue;
      std::string cmdline = read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(kProgram.string() + " --cm") == 0) out.push_back(p.pid);
    }
    return out;
  }

  bool run_mounted_ = false;
  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<Program> cm_;
  fs::path manager_output_;
};

TEST_F(CmSessionTest, ALoginAcceptedOnThePageChatsBothWaysAndTheManagerEndsWithIt) {
  // No manager runs: the login starts one, whose page then shows it.
  start(Manager::kStartedByTheServer);
  if (HasFatalFailure()) return;
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::optional<vqz::Message> chat;
  };
  test_rendezvous::TestPeer peer(peer_settings());
  // The manager the server started, seen while the session is on.
  std::size_t managers_during = 0;
  const std::function<bool()> chat_on_page = [this, &managers_during] {
    managers_during = std::max(managers_during, manager_processes().size());
    return cm_output().find("page hook: chat from the peer: hello from the peer") !=
           std::string::npos;
  };
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id,
                     const std::function<bool()>& chat_on_page) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    // No password: the answer waits for the desktop user's click.
    o.login = co_await log_in(stream, id, vqz::ViewCamera{}, std::nullopt, 90000);
    if (!o.login || !o.login->has_peer_info()) co_return o;
    if (!co_await send(stream, chat_message("hello from the peer"))) co_return o;
    o.chat = co_await receive_until(
        stream, [](const auto& m) { return is_chat(m, "hello from the page"); }, nullptr, 30000);
    // The peer stays until the page has shown its message.
    for (int i = 0; i < 100 && !chat_on_page(); ++i)
      co_await receive_until(
          stream, [](const auto&) { return false; }, nullptr, 100);
    co_return o;
  }(peer, id_, chat_on_page));

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  const std::string shown = cm_output();
  EXPECT_THAT(shown, ::testing::HasSubstr("INFO:TIS: new connection #"));
  EXPECT_THAT(shown, ::testing::HasSubstr("page hook: accept #"));
  EXPECT_TRUE(o.chat) << cm_diagnostics();
  EXPECT_TRUE(chat_on_page()) << cm_diagnostics();
  EXPECT_EQ(shown.find("page script error"), std::string::npos) << shown;
  EXPECT_EQ(managers_during, 1u);
  // The peer has gone, and with its session the manager.
  EXPECT_TRUE(wait_log("cm ipc connection closed from connection request", 30s))
      << cm_diagnostics();
  for (int i = 0; i < 300 && !manager_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(manager_processes().empty()) << cm_diagnostics();
}

TEST_F(CmSessionTest, ATreeGoesUpThroughTheManagerAndComesBackIdentical) {
  const fs::path local = home_->root() / "local";
  const fs::path uploads = home_->root() / "uploads";
  const fs::path received = home_->root() / "received";
  start(Manager::kStartedFirst, [&] {
    // Larger than the bytes the server lets wait for the manager at once (8 MiB).
    write_pattern_file(local / "big.bin", 20ull << 20, 7, 1'650'000'000);
    write_file(local / "a" / "b" / "deep.txt", "deep\n", 1'200'000'000);
    write_file(local / "a" / "mid.bin", random_bytes(300'000, 8), 1'500'000'000);
    write_file(local / "zero.bin", "", 1'600'000'000);
    write_file(local / kNotUtf8, "not utf-8", 1'650'000'000);
    fs::create_directories(local / "empty");
    fs::create_directories(local / "a" / "empty-inner");
    fs::create_directories(uploads);
    fs::create_directories(received);
  });
  if (HasFatalFailure()) return;
  auto c = std::make_unique<HeadlessProcess>(
      client_args("", {"--mode=file-transfer", "--seconds=300"}), client_env(),
      home_->root() / "client-out.jsonl", home_->root() / "client-log.txt");
  ASSERT_TRUE(c->started());
  const auto diagnostics_of = [&] {
    return "client:\n" + c->text() + "\nclient log:\n" +
           read_text(home_->root() / "client-log.txt") + "\n" + cm_diagnostics();
  };
  ASSERT_TRUE(c->wait_line([](const json& j) { return is_call(j, "closeSuccess"); }, 90s))
      << diagnostics_of();
  EXPECT_THAT(cm_output(), ::testing::HasSubstr("page hook: accept #"));

  const auto job = [&](int id, const fs::path& from, const fs::path& to, bool remote) {
    EXPECT_TRUE(c->send({{"type", "send_files"},
                         {"id", id},
                         {"path", from.string()},
                         {"to", to.string()},
                         {"is_remote", remote}}));
    auto end = c->wait_line(
        [id](const json& j) {
          return (is_call(j, "jobDone") || is_call(j, "jobError")) && j["args"][0] == id;
        },
        240s);
    ASSERT_TRUE(end) << diagnostics_of();
    EXPECT_TRUE(is_call(*end, "jobDone")) << end->dump() << diagnostics_of();
  };
  job(1, local, uploads, false);
  if (HasFatalFailure()) return;
  // The session asked for no folder: it starts in the desktop user's home, not in an error.
  for (const json& j : c->lines())
    EXPECT_FALSE(is_call(j, "jobError") && j["args"][0] == 0) << j.dump();
  // The manager wrote them below the job's folder, as the desktop user.
  auto sent = tree_of(local);
  // Names cross as UTF-8 text: one that is not is passed over, and nothing else is lost.
  sent.erase(kNotUtf8);
  EXPECT_EQ(tree_of(uploads), sent);
  struct stat st {};
  ASSERT_EQ(::stat((uploads / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDesktopUser);
  job(2, uploads, received, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(tree_of(received), sent);

  // The file jobs carry files only; a controlling side recreates the empty folders itself, which
  // a second session does here through the manager: it creates those of the upload there and
  // asks for those below the folder, which it then makes on its side.
  struct Outcome {
    std::optional<vqz::LoginResponse> login;
    std::vector<std::optional<vqz::Message>> created;
    std::optional<vqz::Message> empty_dirs;
  };
  const auto answers = [](std::int32_t id) {
    return [id](const vqz::Message& m) {
      if (!m.has_file_response()) return false;
      const auto& r = m.file_response();
      return (r.has_done() && r.done().id == id) || (r.has_error() && r.error().id == id);
    };
  };
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run([](test_rendezvous::TestPeer& peer, std::string id, fs::path uploads,
                     decltype(answers) answers) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    auto& stream = connection->stream;
    vqz::FileTransfer transfer;
    transfer.dir = uploads.string();
    o.login = co_await log_in(stream, id, transfer, std::nullopt, 90000);
    if (!o.login || !o.login->has_peer_info()) co_return o;
    std::int32_t job = 11;
    for (const fs::path& dir : {uploads / "empty", uploads / "a" / "empty-inner"}) {
      vqz::Message create;
      create.mut_file_action().mut_create().id = job;
      create.mut_file_action().mut_create().path = dir.string();
      if (!co_await send(stream, create)) co_return o;
      o.created.push_back(co_await receive_until(stream, answers(job++)));
    }
    vqz::Message ask;
    ask.mut_file_action().mut_read_empty_dirs().path = uploads.string();
    if (!co_await send(stream, ask)) co_return o;
    o.empty_dirs = co_await receive_until(stream, [](const auto& m) {
      return m.has_file_response() && m.file_response().has_empty_dirs();
    });
    co_return o;
  }(peer, id_, uploads, answers));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << cm_diagnostics();
  ASSERT_EQ(o.created.size(), 2u) << cm_diagnostics();
  for (const auto& answer : o.created) {
    ASSERT_TRUE(answer) << cm_diagnostics();
    EXPECT_TRUE(answer->file_response().has_done()) << base::proto::debug_string(*answer);
  }
  ASSERT_TRUE(o.empty_dirs) << cm_diagnostics();
  EXPECT_EQ(o.empty_dirs->file_response().empty_dirs().path, uploads.string());
  for (const vqz::FileDirectory& dir : o.empty_dirs->file_response().empty_dirs().empty_dirs)
    fs::create_directories(received / fs::path(dir.path).lexically_relative(uploads));
  EXPECT_EQ(folders_of(uploads), folders_of(local));
  EXPECT_EQ(folders_of(received), folders_of(local));
  EXPECT_EQ(tree_of(received), sent);
  // That session's end leaves the manager to the other one.
  EXPECT_TRUE(wait_log("cm ipc connection closed from connection request", 30s))
      << cm_diagnostics();
  EXPECT_FALSE(cm_->wait_exit(1s)) << cm_diagnostics();

  // The client's close ends the last session: the manager ends with status 0.
  EXPECT_TRUE(c->send({{"type", "close"}}));
  const auto status = cm_->wait_exit(60s);
  ASSERT_TRUE(status) << "the manager did not end\n" << cm_diagnostics();
  EXPECT_EQ(*status, 0) << cm_diagnostics();
}

}  // namespace
