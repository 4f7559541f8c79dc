#include "src/internal_relay/protocol_window/protocol_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/ui/fake_engine.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

// A window process whose server answers over a stand-in of the IPC: the server's own renderer
// over a fake of its lists, or an error while it is "down".
class ProtocolWindowTest : public ::testing::Test {
 protected:
  ProtocolWindowTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    engine_ = &ui::RecordingEngine::reset();
    ProtocolWindowDeps deps;
    deps.ask_server = [this](const std::string& key) -> base::Result<std::optional<std::string>> {
      ++asked_;
      if (server_down_) return std::unexpected(base::Error("Connection refused"));
      if (answer_nothing_) return std::optional<std::string>();
      return protocol_ipc_answer(server_renderer_, key);
    };
    deps.in_process = &in_process_;
    deps.get_local_option = [this](std::string_view key) {
      std::lock_guard lock(options_mutex_);
      return key == kProtocolFollowOption ? follow_ : std::string();
    };
    deps.set_local_option = [this](std::string key, std::string value) {
      std::lock_guard lock(options_mutex_);
      if (key == kProtocolFollowOption) follow_ = value;
      written_.set_value(std::this_thread::get_id());
    };
    deps.documents_dir = [this]() -> std::optional<std::filesystem::path> { return documents_; };
    deps.clock = &clock_;
    model_ = std::make_shared<ProtocolWindowModel>(std::move(deps));
  }

  std::pair<int, std::string> call(const std::string& name, std::vector<qv_value*> args = {}) {
    return engine_->script_call(name, args);
  }

  ui::RecordingEngine* engine_;
  // 2 March 2026, 09:05:30 UTC.
  base::FakeClock clock_{std::chrono::system_clock::time_point(1772442330s)};
  FakeProtocolSource server_lists_;
  AgentRegistry server_agents_;
  ProtocolRenderer server_renderer_{server_lists_, server_agents_, clock_};
  InProcessProtocol in_process_;
  bool server_down_ = false;
  // The server answers without a value.
  bool answer_nothing_ = false;
  int asked_ = 0;
  std::mutex options_mutex_;
  std::string follow_;
  std::promise<std::thread::id> written_;
  std::optional<std::filesystem::path> documents_;
  std::shared_ptr<ProtocolWindowModel> model_;
};

TEST_F(ProtocolWindowTest, TwoShowsMakeOneWindowAndRaiseIt) {
  ProtocolWindow window(engine_->api(), model_, "<html>page</html>");
  window.show_internal_terminal();
  window.show_internal_terminal();
  EXPECT_EQ(engine_->calls(),
            (std::vector<std::string>{"window_create 22", "window_attach_handler 0x300",
                                      "window_set_title Pelvantor – Aktuelle Kommandos (nur "
                                      "Anzeige)",
                                      "window_show", "window_load_html protocol.html",
                                      "window_show", "window_show"}));
  EXPECT_EQ(engine_->page(), "<html>page</html>");
  EXPECT_TRUE(window.created());
  // The page's calls reach the window's handler.
  server_lists_.revision = {3, 0, 0, 1, 2};
  EXPECT_EQ(call("protocol_version"), (std::pair<int, std::string>{QV_HANDLED, "\"3-0-0-1-2\""}));
}

// The user closes the window (the engine lets go of its handler): the next show makes a new
// window in place of raising the gone one, and the page's calls reach the new window's handler.
TEST_F(ProtocolWindowTest, AShowAfterTheWindowWasClosedMakesItAgain) {
  ProtocolWindow window(engine_->api(), model_, "<html>page</html>");
  window.show_internal_terminal();
  engine_->close();
  window.show_internal_terminal();
  const std::vector<std::string> made = {
      "window_create 22",
      "window_attach_handler 0x300",
      "window_set_title Pelvantor – Aktuelle Kommandos (nur Anzeige)",
      "window_show",
      "window_load_html protocol.html",
      "window_show"};
  std::vector<std::string> expected = made;
  expected.push_back("window_destroy");
  expected.insert(expected.end(), made.begin(), made.end());
  EXPECT_EQ(engine_->calls(), expected);
  server_lists_.revision = {1, 0, 0, 0, 0};
  EXPECT_EQ(call("protocol_version"), (std::pair<int, std::string>{QV_HANDLED, "\"1-0-0-0-0\""}));
  // A window still open is only raised.
  window.show_internal_terminal();
  EXPECT_EQ(engine_->calls().back(), "window_show");
  EXPECT_EQ(engine_->calls().size(), expected.size() + 1);
}

TEST_F(ProtocolWindowTest, WrongArgumentsAreScriptErrors) {
  ProtocolWindow window(engine_->api(), model_, "");
  window.show_internal_terminal();
  // The engine takes the arguments of every call.
  const auto* api = engine_->api();
  const auto five = [api] { return api->value_int(5); };
  const auto path = [api] { return api->value_text("/tmp/x", 6); };
  const auto yes = [api] { return api->value_bool(1); };
  EXPECT_EQ(call("save_protocol", {five()}).second,
            "error: save_protocol error: invalid type of 0 argument (String expected, 5 "
            "provided).");
  EXPECT_EQ(call("save_protocol", {path(), path()}).second,
            "error: save_protocol error: 2 of 1 arguments provided.");
  EXPECT_EQ(call("set_protocol_follow", {path()}).second,
            "error: set_protocol_follow error: invalid type of 0 argument (bool expected, "
            "\"/tmp/x\" provided).");
  EXPECT_EQ(call("protocol_parts", {yes()}).second,
            "error: protocol_parts error: 1 of 0 arguments provided.");
  EXPECT_EQ(call("protocol_version", {yes()}).second,
            "error: protocol_version error: 1 of 0 arguments provided.");
  EXPECT_EQ(asked_, 0);
}

TEST_F(ProtocolWindowTest, TheFileNameCarriesDateAndMinuteInTheDocumentsFolder) {
  documents_ = "/home/user/Dokumente";
  EXPECT_EQ(model_->protocol_file_name(),
            "/home/user/Dokumente/Pelvantorprotokoll 2026-03-02 09-05.txt");
  documents_.reset();
  EXPECT_EQ(model_->protocol_file_name(), "Pelvantorprotokoll 2026-03-02 09-05.txt");
  documents_ = "/home/us\xff";
  EXPECT_EQ(model_->protocol_file_name(), "/home/us\uFFFD/Pelvantorprotokoll 2026-03-02 09-05.txt");
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ProtocolWindowTest, TheSavedProtocolIsUtf8WithMarkAndCrLfReadableByTheUserAlone) {
  test_support::TempDir dir;
  ::umask(022);
  server_lists_.terminals = {TerminalViewRow{"02.03.2026 um 09:00:00", "", {"motd"}, {}, false}};
  const auto file = dir.path() / "Pelvantorprotokoll.txt";
  ASSERT_TRUE(base::write_file_atomic(file, "older and longer text").has_value());
  EXPECT_EQ(model_->save_protocol(file.string()), "");
  const std::string saved = read_all(file);
  EXPECT_EQ(saved, "\xEF\xBB\xBF" + server_renderer_.ir_protocol_log());
  EXPECT_EQ(saved.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(saved.find("Gespeichert am 02.03.2026 um 09:05:30 Uhr\r\n"), std::string::npos);
  for (std::size_t at = saved.find('\n'); at != std::string::npos; at = saved.find('\n', at + 1))
    EXPECT_EQ(saved[at - 1], '\r') << at;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(model_->save_protocol((dir.path() / "missing" / "p.txt").string()),
            "Das Protokoll konnte nicht gespeichert werden. Ursache: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  ::chmod(dir.path().c_str(), 0500);
  if (::geteuid() != 0) {
    const std::string error = model_->save_protocol((dir.path() / "other.txt").string());
    EXPECT_EQ(error.rfind("Das Protokoll konnte nicht gespeichert werden. Ursache: ", 0), 0u);
    EXPECT_NE(error.find("ermission denied"), std::string::npos) << error;
  }
  ::chmod(dir.path().c_str(), 0700);

  // Without the server's protocol nothing is saved and the file keeps what it had.
  const std::string before = read_all(file);
  server_down_ = true;
  EXPECT_EQ(model_->save_protocol(file.string()),
            "Das Protokoll konnte nicht gespeichert werden. Ursache: Connection refused");
  server_down_ = false;
  answer_nothing_ = true;
  EXPECT_EQ(model_->save_protocol(file.string()),
            "Das Protokoll konnte nicht gespeichert werden. Ursache: Das Protokoll des "
            "Pelvantordienstes ist nicht erreichbar.");
  EXPECT_EQ(read_all(file), before);
}

TEST_F(ProtocolWindowTest, ThePartsOverIpcAreTheLocalOnesAndTheServerInThisProcessRendersThem) {
  server_lists_.terminals = {TerminalViewRow{"x", "Agent", {}, {}, true}};
  server_lists_.transfers = {FileTransferView{true, 40, "Agent", "h", "/p", {}, "s", 0}};
  server_lists_.sessions = {SessionRecord{"Agent", "MCP", "peer", {}, {}, 1}};
  server_lists_.marker = {4, ActivityChangeKind::kFileTransfer};
  const ProtocolParts over_ipc = model_->protocol_parts();
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(over_ipc, server_renderer_.render_protocol_html());
  EXPECT_TRUE(over_ipc.busy[1]);

  ProtocolWindow window(engine_->api(), model_, "");
  window.show_internal_terminal();
  const auto [handled, value] = call("protocol_parts");
  EXPECT_EQ(handled, QV_HANDLED);
  EXPECT_NE(value.find("[false,true,false,false,false],[4,1],\"<div .legend-entry>"),
            std::string::npos)
      << value;

  in_process_.set(&server_renderer_);
  asked_ = 0;
  EXPECT_EQ(model_->protocol_parts(), over_ipc);
  server_lists_.revision = {1, 2, 3, 4, 5};
  EXPECT_EQ(model_->protocol_version(), "1-2-3-4-5");
  EXPECT_EQ(asked_, 0);
}

TEST_F(ProtocolWindowTest, AnUnreachableServerShowsTheMessageAndWarnsOncePerMinute) {
  server_down_ = true;
  LogCapture::get().take();
  EXPECT_EQ(model_->protocol_version(), "");
  EXPECT_EQ(model_->protocol_parts(), unreachable_protocol_parts());
  EXPECT_EQ(unreachable_protocol_parts().parts[3],
            "<div .empty><div .empty-title>Das Protokoll des Pelvantordienstes ist nicht "
            "erreichbar.</div><div .empty-text></div></div>");
  clock_.advance(59s);
  model_->read_protocol_option("internal-protocol-text");
  clock_.advance(1s);
  model_->read_protocol_option("internal-protocol-text");
  model_->read_protocol_option("internal-protocol-text");
  std::vector<std::string> warnings;
  for (const auto& line : LogCapture::get().take())
    if (line.find("protocol of the internal agent") != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Cannot read the protocol of the internal agent: Connection refused",
                "Cannot read the protocol of the internal agent: Connection refused (x3)"}));
}

TEST_F(ProtocolWindowTest, FollowIsReadFromTheOptionAndWrittenOnAThreadOfItsOwn) {
  EXPECT_FALSE(model_->protocol_follow());
  auto written = written_.get_future();
  model_->set_protocol_follow(true);
  EXPECT_NE(written.get(), std::this_thread::get_id());
  EXPECT_TRUE(model_->protocol_follow());
  written_ = {};
  written = written_.get_future();
  model_->set_protocol_follow(false);
  written.get();
  EXPECT_FALSE(model_->protocol_follow());
  std::lock_guard lock(options_mutex_);
  EXPECT_EQ(follow_, "");
}

}  // namespace
}  // namespace libquorvane::internal_relay
