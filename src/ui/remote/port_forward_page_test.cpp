// ctest-label: integration
// The session window's port forward view and chat in the real engine: the forwards listed from
// the session's answers, added and removed with their checks, the RDP window's entry and the
// forward of the window's start; the chat window opened once by arriving messages, with the
// messages passed both ways and the history bounded; and the view painted light and dark.

#include <gtest/gtest.h>

#include "src/ui/remote/view_page_test_support.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote::view_test {
namespace {

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

constexpr const char* kProbes = R"(
function start() { initPortForward(); runTimers(); return [q('#file-transfer-wrapper').hidden, q('#handler').style.display]; }
function table() {
  return Array.from(document.querySelectorAll('#port-forward tr')).map(function (r) {
    return Array.from(r.cells).map(function (c) {
      var i = c.querySelector('input, button');
      if (i) return i.tagName == 'BUTTON' ? '[' + i.textContent + ']' : '<' + i.placeholder + '>';
      if (c.querySelector('.remove')) return 'x';
      return c.querySelector('svg') ? '->' : c.textContent;
    });
  });
}
function banner() { var b = q('#port-forward .banner'); return b ? b.textContent : null; }
function add(local, host, remote) {
  q('#pf-local-port').value = local;
  q('#pf-remote-host').value = host;
  q('#pf-remote-port').value = remote;
  q('#pf-add').click();
  return true;
}
function removeRow(i) { document.querySelectorAll('#port-forward .remove')[i].click(); return true; }
function chat() { return chat_window ? [chat_window.open, chat_window.windowState] : null; }
function messages() { return chat_msgs.map(function (m) { return m.name + ':' + m.text; }); }
function limitChat(count, text) { MAX_CHAT_MESSAGES = count; MAX_CHAT_TEXT = text; return true; }
)";

// The chat page the session hands out, for the test: on every refresh it answers the last
// message "ping" with "pong:" and what it holds, and "bye" by closing its window.
constexpr const char* kChatPage = R"(<!DOCTYPE html><html><body><script>
function refresh() {
  var p = view.parameters, last = p.msgs[p.msgs.length - 1];
  if (last.text == 'bye') { view.close(); return; }
  if (last.text == 'ping') p.callback('pong:' + p.msgs.map(function (m) { return m.name + '=' + m.text; }).join(','));
}
view.refresh = refresh;
document.addEventListener('DOMContentLoaded', refresh);
</script></body></html>)";

struct Forwards {
  bool rdp = false;
  json args = json::array();
  json list = json::parse(R"([[8080, "", 22], [3389, "db.local", 5432]])");
};

Session forward_session(Forwards* f) {
  using K = ArgKind;
  Session s;
  add_library_answers(&s);
  auto none = [](const std::vector<json>&) { return json(); };
  s.methods.push_back({"is_rdp", {}, [f](const std::vector<json>&) { return json(f->rdp); }});
  s.methods.push_back({"get_args", {}, [f](const std::vector<json>&) { return f->args; }});
  s.methods.push_back({"get_port_forwards", {}, [f](const std::vector<json>&) { return f->list; }});
  s.methods.push_back(
      {"get_option", {K::kString}, [](const std::vector<json>&) { return json(""); }});
  s.methods.push_back({"get_id", {}, [](const std::vector<json>&) { return json("123456789"); }});
  s.methods.push_back(
      {"get_chatbox", {}, [](const std::vector<json>&) { return json(std::string(kChatPage)); }});
  for (const char* q :
       {"is_rdp", "get_args", "get_port_forwards", "get_option", "get_id", "get_chatbox"})
    s.quiet.insert(q);
  s.methods.push_back({"add_port_forward", {K::kI32, K::kString, K::kI32}, none});
  s.methods.push_back({"remove_port_forward", {K::kI32}, none});
  s.methods.push_back({"new_rdp", {}, none});
  s.methods.push_back({"send_chat", {K::kString}, none});
  return s;
}

TEST(PortForwardPageTest, ForwardsAreAddedAndRemovedWithTheirChecks) {
  Forwards f;
  Session s = forward_session(&f);
  Page page(&s, "PortForwardView", kProbes);
  EXPECT_EQ(page.ok("start"), "[false,\"none\"]");
  EXPECT_EQ(page.ok("banner"), "\"Listening ...not_close_tcp_tip\"");
  EXPECT_EQ(page.value("table"), json::parse(R"([
      ["Local Port", "", "Remote Host", "Remote Port", "Action"],
      ["<>", "->", "<localhost>", "<>", "[Add]"],
      ["8080", "", "localhost", "22", "x"],
      ["3389", "", "db.local", "5432", "x"]])"));
  // Both ports must be above 0.
  for (auto [local, remote] : std::vector<std::pair<std::string, std::string>>{
           {"", "22"}, {"9000", "0"}, {"9000", ""}, {"0", "80"}, {"-5", "80"}})
    page.ok("add", {local, "h", remote});
  EXPECT_TRUE(s.calls.empty()) << json(s.calls);
  page.ok("add", {"9000", "", "80"});
  page.ok("removeRow", {1});
  EXPECT_EQ(json(s.calls),
            json::parse(R"(["add_port_forward 9000  80", "remove_port_forward 3389"])"));
  // Every control has a name.
  EXPECT_EQ(page.ok("names"), "[]");
  // Without forwards there is no banner.
  f.list = json::array();
  page.ok("eval", {"port_forward_view.render()"});
  EXPECT_EQ(page.ok("banner"), "null");
}

TEST(PortForwardPageTest, TheRdpEntryAndTheForwardOfTheWindowsStart) {
  {
    Forwards f;
    f.rdp = true;
    f.args = json::array({"1", "x", "2"});
    Session s = forward_session(&f);
    Page page(&s, "PortForwardRdp", kProbes);
    page.ok("start");
    EXPECT_EQ(page.value("table"), json::parse(R"([
        ["Local Port", "", "Remote Host", "Remote Port"], ["[New RDP]", "->", "localhost", "RDP"]])"));
    page.ok("click", {"#new-rdp"});
    EXPECT_EQ(json(s.calls), json::parse(R"(["new_rdp"])"));
  }
  Forwards f;
  f.args = json::array({"8022", "example.org", "22"});
  Session s = forward_session(&f);
  Page page(&s, "PortForwardArgs", kProbes);
  page.ok("start");
  EXPECT_EQ(page.value("table"), json::parse(R"([
      ["Local Port", "", "Remote Host", "Remote Port"], ["8022", "->", "example.org", "22"]])"));
}

TEST(PortForwardPageTest, ChatBothWays) {
  Forwards f;
  Session s = forward_session(&f);
  Page page(&s, "ChatOpener", kProbes);
  EXPECT_EQ(page.ok("chat"), "null");
  // A message opens the window; its page's answer goes to the peer and into the list.
  page.push("newMessage", json::array({"ping"}));
  EXPECT_TRUE(pump_until([&] { return s.calls.size() == 1; })) << json(s.calls);
  EXPECT_EQ(json(s.calls), json::parse(R"(["send_chat pong:=ping"])"));
  EXPECT_EQ(page.value("messages"), json::parse(R"([":ping", "me:pong:=ping"])"));
  EXPECT_EQ(page.ok("chat"), "[true,1]");
  // The window: scaled 300 by 400, centred in the work area, 80 below its top, titled as the
  // session.
  auto id = base::run_process({"xdotool", "search", "--name", "^123456789$"});
  ASSERT_TRUE(id && !id->out.empty());
  EXPECT_EQ(id->out.find('\n'), id->out.size() - 1) << id->out;
  auto geometry = base::run_process(
      {"xdotool", "getwindowgeometry", "--shell", id->out.substr(0, id->out.size() - 1)});
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->out.find("WIDTH=300\nHEIGHT=400"), std::string::npos) << geometry->out;
  EXPECT_NE(geometry->out.find("X=810\nY=80"), std::string::npos) << geometry->out;
  // Closed, it only hides; the next message shows it again with every message, in the same
  // window.
  page.push("newMessage", json::array({"bye"}));
  EXPECT_TRUE(pump_until([&] { return page.ok("chat") == "[true,0]"; })) << page.ok("chat");
  page.push("newMessage", json::array({"ping"}));
  EXPECT_TRUE(pump_until([&] { return s.calls.size() == 2; })) << json(s.calls);
  EXPECT_EQ(s.calls[1], "send_chat pong:=ping,me=pong:=ping,=bye,=ping");
  EXPECT_EQ(page.ok("chat"), "[true,1]");
  id = base::run_process({"xdotool", "search", "--name", "^123456789$"});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->out.find('\n'), id->out.size() - 1) << id->out;
  // The header's chat icon opens it as well.
  page.ok("openChat");
  EXPECT_EQ(page.ok("chat"), "[true,1]");
}

// A peer can send any number of messages: the history keeps the newest within a count and a
// length of text, the newest message always.
TEST(PortForwardPageTest, ChatHistoryKeepsTheNewestMessages) {
  Forwards f;
  Session s = forward_session(&f);
  Page page(&s, "ChatOpener", kProbes);
  page.ok("limitChat", json::array({3, 8}));
  for (const char* text : {"a", "b", "c", "d"}) page.push("newMessage", json::array({text}));
  EXPECT_EQ(page.value("messages"), json::parse(R"([":b", ":c", ":d"])"));
  page.push("newMessage", json::array({"0123456"}));
  EXPECT_EQ(page.value("messages"), json::parse(R"([":d", ":0123456"])"));
  page.push("newMessage", json::array({"0123456789"}));
  EXPECT_EQ(page.value("messages"), json::parse(R"([":0123456789"])"));
}

TEST(PortForwardPageTest, LightAndDarkPaintDifferently) {
  Forwards f;
  Session s = forward_session(&f);
  Page page(&s, "PortForwardView", kProbes);
  page.ok("start");
  const std::string light =
      painted(page, "PortForwardView", [](const std::string& shot) { return colours(shot) > 6; });
  page.ok("dark", {true});
  size_t changed = 0;
  const std::string dark = painted(page, "PortForwardView", [&](const std::string& shot) {
    changed = differing_pixels(light, shot);
    return colours(shot) > 6 && changed > light.size() / 3 / 2;
  });
  EXPECT_GT(changed, light.size() / 3 / 2) << changed << " of " << light.size() / 3;
  ASSERT_EQ(dark.size(), light.size());
}

}  // namespace
}  // namespace libquorvane::ui::remote::view_test
