// ctest-label: integration
// The protocol window's page (ui/protocol.html) in the real engine with the window's own handler
// over a server's renderer of lists the test sets: peer texts stay text in the DOM whatever
// they hold, the fragments' class shorthand becomes classes, and the tabs follow new actions only
// with the switch on and never at opening.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/internal_relay/protocol_window/protocol_window.h"
#include "src/ui/engine_test_support.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::internal_relay {
namespace {

const qv_engine_api* g_api = nullptr;
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ui::RealEngineEnvironment(&g_api));

// Before the page's script: its intervals kept for the test; after it: what the page shows.
constexpr const char* kHeadProbes = R"(<script>
var intervals = [];
window.setInterval = function (f, ms) { intervals.push(ms); return intervals.length; };
</script>)";
constexpr const char* kBodyProbes = R"(<script>
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message)}; }
}
function tick() { refresh(); return shown(); }
function shown() {
  return {selected: selected, intervals: intervals,
          foreign: document.querySelectorAll('img, script:not([src]) ~ img, [onerror], iframe, svg image').length,
          blocks: document.querySelectorAll('.pane .block').length,
          agents: document.querySelectorAll('.pane .block.agent').length,
          fill: (document.querySelector('.fill') || {style: {}}).style.width || '',
          busy: Array.from(document.querySelectorAll('.tab.busy')).map(function (t) { return t.dataset.tab; }),
          legend: !document.getElementById('legend').hidden,
          output: (document.querySelector('.output') || {}).textContent || '',
          empty: (document.querySelector('#pane2 .empty-title') || {}).textContent || ''};
}
function setFollow(on) {
  var box = document.getElementById('follow');
  box.checked = on;
  box.dispatchEvent(new Event('change'));
  return true;
}
</script>)";

std::string page() {
  std::string html = ui::read_text_file(std::string(PELVANTOR_UI_DIR) + "/protocol.html");
  html.insert(html.find("<style>"), kHeadProbes);
  html.insert(html.rfind("</body>"), kBodyProbes);
  return html;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProtocolPage : public ::testing::Test {
 protected:
  ProtocolPage() {
    ProtocolWindowDeps deps;
    deps.ask_server = [this](const std::string& key) -> base::Result<std::optional<std::string>> {
      return protocol_ipc_answer(renderer_, key);
    };
    deps.get_local_option = [this](std::string_view) {
      std::lock_guard lock(follow_mutex_);
      return follow_;
    };
    // The model writes the option on a thread of its own.
    deps.set_local_option = [this](std::string, std::string value) {
      std::lock_guard lock(follow_mutex_);
      follow_ = std::move(value);
      follow_written_.notify_all();
    };
    model_ = std::make_shared<ProtocolWindowModel>(std::move(deps));
  }
  ~ProtocolPage() override {
    if (w_) g_api->window_destroy(w_);
  }
  void open() {
    w_ = g_api->window_create(QV_WINDOW_TITLEBAR | QV_WINDOW_RESIZEABLE | QV_WINDOW_CONTROLS);
    qv_handler handler = ui::to_engine(new_protocol_window_handler(g_api, model_));
    g_api->window_attach_handler(w_, &handler);
    const std::string html = page();
    g_api->window_load_html(w_, html.data(), html.size(), "protocol.html");
    g_api->window_hide(w_);
  }
  std::string call(const std::string& fn, const std::string& args = "[]") {
    return ui::probe_page(g_api, w_, fn, args, 50);
  }
  // A change of the lists: a new version and a marker on `kind`'s tab.
  void change(ActivityChangeKind kind) {
    ++lists_.revision[static_cast<std::size_t>(kind)];
    lists_.activity_log_touch(kind);
  }

  // The follow option once its writer has set it to `want`, or what it holds after 10 s.
  std::string follow_once(const std::string& want) {
    std::unique_lock lock(follow_mutex_);
    follow_written_.wait_for(lock, std::chrono::seconds(10), [&] { return follow_ == want; });
    return follow_;
  }

  FakeProtocolSource lists_;
  AgentRegistry agents_;
  ProtocolRenderer renderer_{lists_, agents_};
  std::mutex follow_mutex_;
  std::condition_variable follow_written_;
  std::string follow_;
  std::shared_ptr<ProtocolWindowModel> model_;
  qv_window* w_ = nullptr;
};

TEST_F(ProtocolPage, PeerTextsInEverySlotStayTextAndTheShorthandBecomesClasses) {
  const std::string evil = R"(<img src=x onerror="document.title='owned'"><script>x()</script>)";
  TerminalCommand command;
  command.command_text = evil;
  command.output_lines = {evil};
  command.location = command.shell = evil;
  lists_.terminals = {TerminalViewRow{evil, evil, {evil}, {command}, true}};
  lists_.transfers = {FileTransferView{true, 140, evil, evil, evil, {evil}, evil, 0}};
  ActivityEntry entry;
  entry.peer_name = entry.source = entry.element = entry.action = evil;
  entry.error = evil;
  lists_.entries = {entry};
  lists_.sessions = {SessionRecord{evil, evil, evil, {}, {}, 1}};
  lists_.titles = {AgentTitle{evil, evil}};
  change(ActivityChangeKind::kSession);
  open();
  const std::string s = call("shown");
  EXPECT_TRUE(has(s, R"("foreign":0)")) << s;
  EXPECT_TRUE(has(s, R"("agents":)") && !has(s, R"("agents":0)")) << s;
  EXPECT_TRUE(has(s, R"("fill":"100%")")) << s;
  EXPECT_TRUE(has(s, R"("legend":true)")) << s;
  EXPECT_TRUE(has(s, R"(<img src=x onerror=\"document.title='owned'\"><script>x()</script>)")) << s;
  EXPECT_TRUE(has(s, R"("busy":["0","1"])")) << s;
  EXPECT_TRUE(has(s, R"("intervals":[250,50])")) << s;
  EXPECT_TRUE(has(s, R"("empty":"Bisher hat kein KI-Agent einen Befehl ohne Terminal gestartet.")"))
      << s;
}

TEST_F(ProtocolPage, TabsFollowNewActionsOnlyWithTheSwitchOnAndNotAtOpening) {
  change(ActivityChangeKind::kActivity);  // logged before the window opens
  open();
  EXPECT_TRUE(has(call("shown"), R"("selected":0)"));
  // Nothing new: the tab stays.
  EXPECT_TRUE(has(call("tick"), R"("selected":0)"));
  // A new transfer with the switch off: the tab stays.
  lists_.transfers = {FileTransferView{false, 100, "", "h", "/p", {}, "Fertig", 1}};
  change(ActivityChangeKind::kFileTransfer);
  EXPECT_TRUE(has(call("tick"), R"("selected":0)"));
  // With it on, the next one selects "Dateiübertragungen".
  call("setFollow", "[true]");
  lists_.transfers.push_back(FileTransferView{false, 100, "", "h2", "/q", {}, "Fertig", 1});
  change(ActivityChangeKind::kFileTransfer);
  const std::string s = call("tick");
  EXPECT_TRUE(has(s, R"("selected":1)")) << s;
  EXPECT_EQ(follow_once("Y"), "Y");
}

}  // namespace
}  // namespace libquorvane::internal_relay
