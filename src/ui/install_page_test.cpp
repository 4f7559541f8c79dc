// ctest-label: integration
// The installer page and the chat window's page in the real engine, composed as the program
// composes them. The installer's window carries a handler that answers the main window's
// installation methods from a state the test sets and records the calls the page makes; the
// folder chooser is the engine's own GTK dialog, answered by the test. The chat page has no
// handler, as in the program: its parameters are set by the test as its opener sets them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui {
namespace {

const qv_engine_api* g_api = nullptr;

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

constexpr const char* kProbes = R"js(<script>
function probe(name, args) {
  try { return {ok: window[name].apply(null, JSON.parse(args))}; }
  catch (e) { return {err: String(e && e.message) + ' ' + String(e && e.stack)}; }
}
function q(s) { return document.querySelector(s); }
function click(s) { q(s).click(); return true; }
// A click after this call has returned: for the controls that wait for a dialog of the engine.
function clickLater(s) { setTimeout(function () { q(s).click(); }, 0); return true; }
function value(s) { return q(s).value; }
// The window a pixel taller or back: the engine shows a page's picture only once the page has
// painted again after the window appeared, and a new size paints it whole.
var repaints = 0;
function repaint() {
  var b = view.box();
  view.move(b[0], b[1], b[2], b[3] + (++repaints % 2 ? 1 : -1));
  return true;
}
function windowBox() { return view.box(); }
function dark(on) { document.documentElement.classList.toggle('darktheme', on); return true; }
function names() {
  return Array.from(document.querySelectorAll('input, button, [role="button"], [role="link"]'))
      .filter(function (e) { return !(e.getAttribute('aria-label') || '').trim(); })
      .map(function (e) { return e.outerHTML.substring(0, 80); });
}
function installer() {
  var r = {title: q('#title').textContent, path: q('#path_input').value,
           path_disabled: q('#path_input').disabled, startmenu: q('#startmenu').checked,
           desktopicon: q('#desktopicon').checked, progress: !q('#install-progress').hidden,
           install_path: install_path, buttons: {}};
  document.querySelectorAll('#content button').forEach(function (b) {
    r.buttons[b.id] = b.textContent + (b.disabled ? ' (disabled)' : '');
  });
  return r;
}
function chat() {
  var r = {messages: Array.from(document.querySelectorAll('.msgs .msg')).map(function (m) {
             return [m.className, m.querySelector('.name').textContent, m.querySelector('.text').textContent,
                     m.querySelector('.text').children.length];
           }),
           input: q('.chatbox input').value,
           focused: document.activeElement == q('.chatbox input')};
  return r;
}
</script>)js";

std::string page_with_probes(const char* name, const std::string& before_script = "") {
  std::string page = read_text_file(std::string(PELVANTOR_UI_DIR) + "/" + name);
  page.insert(page.rfind("</body>"), kProbes);
  if (!before_script.empty()) page.insert(page.find("<script>"), before_script);
  return compose_ui_page(page, PELVANTOR_UI_DIR);
}

// What the main window's handler answers to the installer page, and what the page asked of it.
struct Installer {
  std::string options = "{}", path, app_name = "Pelvantor";
  bool run_without_install = false;
  std::vector<std::string> calls;
};

std::vector<Method> installer_methods(Installer* in) {
  const qv_engine_api* api = g_api;
  auto line = [](std::string name, const std::vector<Arg>& a) {
    for (const Arg& x : a) name += " [" + std::get<std::string>(x) + "]";
    return name;
  };
  auto text = [api](const std::string* s) {
    return [api, s](const std::vector<Arg>&) { return Value::text(api, *s); };
  };
  std::vector<Method> out = {
      {"t",
       {ArgKind::kString},
       [api](const std::vector<Arg>& a) { return Value::text(api, std::get<std::string>(a[0])); }},
      {"get_icon", {}, [api](const std::vector<Arg>&) { return Value::text(api, ""); }},
      {"is_xfce", {}, [api](const std::vector<Arg>&) { return Value::boolean(api, false); }},
      {"install_options", {}, text(&in->options)},
      {"install_path", {}, text(&in->path)},
      {"get_app_name", {}, text(&in->app_name)},
      {"show_run_without_install",
       {},
       [api, in](const std::vector<Arg>&) { return Value::boolean(api, in->run_without_install); }},
  };
  // The program's run_without_install returns only when it could not start the new process.
  for (auto [name, kinds] : std::vector<std::pair<const char*, std::vector<ArgKind>>>{
           {"install_me", {ArgKind::kString, ArgKind::kString}},
           {"open_url", {ArgKind::kString}},
           {"run_without_install", {}}}) {
    out.push_back({name, kinds, [in, line, n = std::string(name)](const std::vector<Arg>& a) {
                     in->calls.push_back(line(n, a));
                     return Value();
                   }});
  }
  return out;
}

constexpr const char* kTitle = "page-under-test";

// A window of its own with `html`, and the installer's handler when one is given.
struct Page {
  qv_window* w = nullptr;
  Page(const std::string& html, const char* name, Installer* in) {
    w = g_api->window_create(0x16);  // not the main window: its close ends no loop
    if (in) {
      qv_handler h = to_engine(
          std::make_unique<DispatchHandler>(0x700, Dispatcher(g_api, installer_methods(in))));
      g_api->window_attach_handler(w, &h);
    }
    g_api->window_set_title(w, kTitle);
    g_api->window_load_html(w, html.data(), html.size(), name);
    g_api->window_show(w);
  }
  ~Page() { g_api->window_destroy(w); }

  std::string ok(const std::string& fn, const std::string& args = "[]") {
    const std::string s = probe_page(g_api, w, fn, args);
    EXPECT_EQ(s.rfind("{\"ok\":", 0), 0u) << fn << " " << s;
    return s.size() > 7 ? s.substr(6, s.size() - 7) : s;
  }
};

struct InstallerPage : Page {
  explicit InstallerPage(Installer* in)
      : Page(page_with_probes("install.html"), "install.html", in) {}
};

// The shown GTK windows titled `title`, or of the file chooser.
std::vector<GtkWindow*> shown_windows(const std::string& title) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    const bool chooser = title.empty() && GTK_IS_FILE_CHOOSER_DIALOG(w);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && (chooser || (t && title == t))) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// Clicks "Change Path" and answers the engine's folder chooser: `folder` chosen, or cancelled
// when it is empty. Answers what the page then holds.
std::string change_path(InstallerPage& page, const std::string& folder) {
  // The chooser joins the test's session bus through the process's shared connection, which
  // would end the process with SIGTERM when the bus stops at the end of the tests.
  static GDBusConnection* const bus = [] {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;  // held to the end: the setting belongs to this one connection
  }();
  EXPECT_NE(bus, nullptr);
  page.ok("clickLater", R"(["#path"])");
  std::vector<GtkWindow*> dialogs;
  EXPECT_TRUE(pump_until([&] { return !(dialogs = shown_windows("")).empty(); }));
  if (dialogs.empty()) return "";
  GtkWidget* dialog = GTK_WIDGET(dialogs[0]);
  if (folder.empty()) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    // Inside the folder with nothing selected: the chooser answers the folder itself, once it
    // has read it.
    GFile* file = g_file_new_for_path(folder.c_str());
    EXPECT_TRUE(gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(dialog), file, nullptr));
    EXPECT_TRUE(pump_until([&] {
      GFile* chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      const bool there = chosen && g_file_equal(chosen, file);
      if (chosen) g_object_unref(chosen);
      return there;
    }));
    g_object_unref(file);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }
  EXPECT_TRUE(pump_until([&] { return shown_windows("").empty(); }));
  return page.ok("installer");
}

TEST(InstallPageTest, TheOptionsSetTheBoxesAndTheBoxesTheInstallation) {
  struct Case {
    std::string options;
    bool startmenu, desktopicon;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"{}", true, true, "startmenu desktopicon "},
      {R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"0"})", false, false, ""},
      {R"({"STARTMENUSHORTCUTS":"1","DESKTOPSHORTCUTS":"0"})", true, false, "startmenu "},
      {R"({"STARTMENUSHORTCUTS":"0"})", false, true, "desktopicon "},
      {"not an object", true, true, "startmenu desktopicon "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Installer in;
    in.options = c.options;
    in.path = "/opt/pelvantor";
    InstallerPage page(&in);
    const std::string shown = page.ok("installer");
    const auto has = [&](const std::string& part) {
      EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
    };
    has(R"("title":"Installation","path":"/opt/pelvantor","path_disabled":true)");
    has(std::string("\"startmenu\":") + (c.startmenu ? "true" : "false") +
        ",\"desktopicon\":" + (c.desktopicon ? "true" : "false") + ",\"progress\":false");
    // Without the handler's consent there is no "Run without install".
    has(R"("buttons":{"path":"Change Path","cancel":"Cancel","submit":"Accept and Install"}})");
    // The path field shows the handler's path, but only a chosen one is passed on.
    page.ok("click", R"(["#submit"])");
    EXPECT_EQ(in.calls, (std::vector<std::string>{"install_me [" + c.args + "] []"}));
    const std::string after = page.ok("installer");
    EXPECT_NE(after.find(R"("progress":true)"), std::string::npos) << after;
    EXPECT_NE(
        after.find(R"x("buttons":{"path":"Change Path (disabled)","cancel":"Cancel (disabled)",)x"
                   R"x("submit":"Accept and Install (disabled)"}})x"),
        std::string::npos)
        << after;
    // Disabled buttons do nothing more.
    page.ok("click", R"(["#submit"])");
    page.ok("click", R"(["#cancel"])");
    EXPECT_EQ(in.calls.size(), 1u);
    EXPECT_EQ(shown_windows(kTitle).size(), 1u);
  }
}

TEST(InstallPageTest, AChosenFolderIsThePathUntilAChoiceIsCancelled) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "a b%c";
  std::filesystem::create_directories(folder);
  // The installer's form of the path: a backslash for each "/", and the application's name.
  std::string local = folder.string() + "/Pelvantor";
  for (char& c : local)
    if (c == '/') c = '\\';
  std::string json = "\"";
  for (char c : local) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  json += "\"";
  Installer in;
  InstallerPage page(&in);
  std::string shown = change_path(page, folder.string());
  EXPECT_NE(shown.find("\"path\":" + json), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"install_path\":" + json), std::string::npos) << shown;
  page.ok("click", R"(["#submit"])");
  const std::string installed = "install_me [startmenu desktopicon ] [" + local + "]";
  EXPECT_EQ(in.calls, (std::vector<std::string>{installed}));

  // A cancelled choice forgets the path; the field keeps showing it.
  Installer again;
  InstallerPage second(&again);
  change_path(second, folder.string());
  shown = change_path(second, "");
  EXPECT_NE(shown.find("\"path\":" + json), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("install_path":"")"), std::string::npos) << shown;
  second.ok("click", R"(["#submit"])");
  EXPECT_EQ(again.calls, (std::vector<std::string>{"install_me [startmenu desktopicon ] []"}));
}

TEST(InstallPageTest, RunWithoutInstallThatFailsToStartLeavesTheWindowAndCancelClosesIt) {
  Installer in;
  in.run_without_install = true;
  InstallerPage page(&in);
  std::string shown = page.ok("installer");
  EXPECT_NE(
      shown.find(R"("submit":"Accept and Install","run-without-install":"Run without install"})"),
      std::string::npos)
      << shown;
  EXPECT_EQ(page.ok("names"), "[]");
  page.ok("click", R"(["#agreement"])");
  // The handler returns: the new process did not start, and the window must stay usable.
  page.ok("click", R"(["#run-without-install"])");
  EXPECT_EQ(in.calls, (std::vector<std::string>{"open_url [https://pelvantor.org/privacy]",
                                                "run_without_install"}));
  EXPECT_EQ(page.ok("installer"), shown);
  EXPECT_EQ(shown_windows(kTitle).size(), 1u);
  // A click as the user's: the window closes after the page has answered.
  page.ok("clickLater", R"(["#cancel"])");
  EXPECT_TRUE(pump_until([] { return shown_windows(kTitle).empty(); }));
  EXPECT_EQ(in.calls.size(), 2u);
}

// The chat page with a peer's message whose text is markup, and an opener's send function that
// adds the message and refreshes the page as the session window does.
constexpr const char* kOpener = R"js(<script>
var sent = [];
window.parameters = {
  msgs: [{name: 'peer <b>x</b>', text: '<img src=x onerror="sent.push(1)"><b>bold</b>', time: '10:00:00'}],
  callback: function (text) {
    sent.push(text);
    window.parameters.msgs.push({name: 'me', text: text, time: '10:00:01'});
    refresh();
  },
  icon: '',
};
function fromPeer(text) { window.parameters.msgs.push({name: 'peer', text: text, time: '10:00:02'}); refresh(); return true; }
function type(text) { var i = q('.chatbox input'); i.value = text; return true; }
function enter() {
  q('.chatbox input').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  return sent;
}
function sendButton() { q('.chatbox .send span').click(); return sent; }
function hide() { view.windowState = view.WINDOW_HIDDEN; return view.windowState; }
function place() { view.move(100, 80, 300, 400); return true; }
function show() { view.windowState = view.WINDOW_SHOWN; refresh(); return view.windowState; }
</script>)js";

struct ChatPage : Page {
  ChatPage() : Page(page_with_probes("chatbox.html", kOpener), "chatbox.html", nullptr) {}
};

TEST(ChatboxPageTest, PeerTextsAreTextAndSendingKeepsWhatIsTyped) {
  ChatPage page;
  const std::string peer =
      R"x(["left-side msg","peer <b>x</b> 10:00:00","<img src=x onerror=\"sent.push(1)\"><b>bold</b>",0])x";
  EXPECT_EQ(page.ok("chat"), "{\"messages\":[" + peer + "],\"input\":\"\",\"focused\":true}");
  EXPECT_EQ(page.ok("names"), "[]");
  // Blank text sends nothing; Enter and the send button send the trimmed text.
  page.ok("type", R"(["   "])");
  EXPECT_EQ(page.ok("enter"), "[]");
  page.ok("type", R"([" hello "])");
  EXPECT_EQ(page.ok("enter"), R"(["hello"])");
  page.ok("type", R"(["again"])");
  EXPECT_EQ(page.ok("sendButton"), R"(["hello","again"])");
  // A message that arrives while the user types keeps the text typed and the focus.
  page.ok("type", R"(["half a sen"])");
  page.ok("fromPeer", R"(["<i>hi</i>"])");
  const std::string mine = R"(["right-side msg","10:00:01 me","hello",0],)"
                           R"(["right-side msg","10:00:01 me","again",0],)";
  const std::string last = R"(["left-side msg","peer 10:00:02","<i>hi</i>",0])";
  EXPECT_EQ(page.ok("chat"), "{\"messages\":[" + peer + "," + mine + last +
                                 "],\"input\":\"half a sen\",\"focused\":true}");
  // Hidden, then shown again by the next message: every message is there.
  page.ok("hide");
  page.ok("fromPeer", R"(["later"])");
  page.ok("show");
  const std::string all = page.ok("chat");
  EXPECT_NE(all.find(R"(["left-side msg","peer 10:00:02","later",0]],"input":"half a sen")"),
            std::string::npos)
      << all;
}

// The screen once the page shows more than the desktop and an empty window (its text).
std::string painted(Page& page, bool dark, const std::string& path) {
  page.ok("dark", dark ? "[true]" : "[false]");
  // A point of the page's background at the window's right edge: the theme's own colour once
  // the page is painted in it.
  const std::string background = dark ? std::string(3, char(37)) : std::string(3, char(255));
  std::string shot, box;
  EXPECT_TRUE(pump_until([&] {
    page.ok("repaint");
    box = page.ok("windowBox");
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(box.c_str(), "[%d,%d,%d,%d]", &x, &y, &w, &h) != 4) return false;
    const size_t at = (size_t(y + h / 2) * 1920 + size_t(x + w - 3)) * 3;
    shot = screenshot(path);
    return colours(shot) > 20 && shot.size() > at + 3 && shot.compare(at, 3, background) == 0;
  })) << colours(shot)
      << " " << box;
  return shot;
}

TEST(InstallPageTest, LightAndDarkPaintDifferently) {
  const std::string dir = testing::TempDir();
  std::string light, dark;
  {
    Installer in;
    InstallerPage page(&in);
    light = painted(page, false, dir + "/install-light.rgb");
  }
  {
    Installer in;
    InstallerPage page(&in);
    dark = painted(page, true, dir + "/install-dark.rgb");
  }
  ASSERT_EQ(light.size(), 1920u * 1080u * 3u);
  ASSERT_EQ(dark.size(), light.size());
  // The window is 800 by 600 of the 1920 by 1080 screen: most of it changes.
  const size_t differing = differing_pixels(light, dark);
  EXPECT_GT(differing, 800u * 600u / 2) << differing;
}

TEST(ChatboxPageTest, LightAndDarkPaintDifferently) {
  const std::string dir = testing::TempDir();
  std::string light, dark;
  for (bool on : {false, true}) {
    ChatPage page;
    // The size the session window gives it.
    page.ok("place");
    (on ? dark : light) = painted(page, on, dir + (on ? "/chat-dark.rgb" : "/chat-light.rgb"));
  }
  ASSERT_EQ(light.size(), 1920u * 1080u * 3u);
  ASSERT_EQ(dark.size(), light.size());
  const size_t differing = differing_pixels(light, dark);
  EXPECT_GT(differing, 300u * 400u / 2) << differing;
}

}  // namespace
}  // namespace libquorvane::ui
