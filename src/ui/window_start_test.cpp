#include "src/ui/window_start.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ui/engine/request.h"
#include "src/ui/engine/value.h"
#include "src/ui/fake_engine.h"
#include "src/ui/handler.h"

namespace libquorvane::ui {
namespace {

using vqz_common::log::LogCapture;

// A handler with a few methods of each declared kind, as the main window's and the session
// window's handlers declare theirs.
std::unique_ptr<Handler> test_handler(const qv_engine_api* api, uint32_t mask) {
  std::vector<Method> methods = {
      {"send_chat",
       {ArgKind::kString},
       [api](const std::vector<Arg>& a) {
         return Value::text(api, "sent " + std::get<std::string>(a[0]));
       }},
      {"send_mouse",
       {ArgKind::kI32, ArgKind::kI32, ArgKind::kI32, ArgKind::kBool, ArgKind::kBool, ArgKind::kBool,
        ArgKind::kBool},
       [](const std::vector<Arg>&) { return Value(); }},
      {"get_id", {}, [api](const std::vector<Arg>&) { return Value::text(api, "123"); }},
      {"version_cmp",
       {ArgKind::kI32},
       [api](const std::vector<Arg>& a) { return Value::i32(api, std::get<int32_t>(a[0]) - 1); }},
      {"pass",
       {ArgKind::kValue},
       [api](const std::vector<Arg>& a) {
         return Value::copy_of(api, std::get<const qv_value*>(a[0]));
       }},
      {"ratio", {}, [api](const std::vector<Arg>&) { return Value::f64(api, 0.5); }},
  };
  return std::make_unique<DispatchHandler>(mask, Dispatcher(api, std::move(methods)));
}

TEST(WindowStartTest, CallingConventionTable) {
  RecordingEngine& engine = RecordingEngine::reset();
  const qv_engine_api* api = engine.api();
  qv_handler h = to_engine(test_handler(api, 0x700));
  EXPECT_EQ(h.subscription(h.object), 0x700u);
  api->window_attach_handler(nullptr, &h);

  auto text = [api](std::string_view s) { return api->value_text(s.data(), s.size()); };
  struct Case {
    std::string name;
    std::vector<qv_value*> args;
    int answer;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"send_chat", {}, QV_HANDLED, "error: send_chat error: 0 of 1 arguments provided."},
      {"send_chat",
       {text("hi"), text("x")},
       QV_HANDLED,
       "error: send_chat error: 2 of 1 arguments provided."},
      {"send_chat",
       {api->value_int(5)},
       QV_HANDLED,
       "error: send_chat error: invalid type of 0 argument (String expected, 5 provided)."},
      {"send_chat", {text("\xf0\x9f\x98\x80")}, QV_HANDLED, "\"sent \xf0\x9f\x98\x80\""},
      {"send_mouse",
       {api->value_int(1), api->value_int(2), api->value_int(3), api->value_int(5),
        api->value_bool(0), api->value_bool(0), api->value_bool(0)},
       QV_HANDLED,
       "error: send_mouse error: invalid type of 3 argument (bool expected, 5 provided)."},
      {"send_mouse",
       {api->value_int(1), api->value_int(2), api->value_int(3), api->value_bool(1),
        api->value_bool(0), api->value_bool(0), api->value_bool(0)},
       QV_HANDLED,
       "undefined"},
      {"get_id",
       {api->value_int(1)},
       QV_HANDLED,
       "error: get_id error: 1 of 0 arguments provided."},
      {"get_id", {}, QV_HANDLED, "\"123\""},
      {"version_cmp", {api->value_int(2147483647)}, QV_HANDLED, "2147483646"},
      {"version_cmp",
       {api->value_float(2147483648.0)},
       QV_HANDLED,
       "error: version_cmp error: invalid type of 0 argument (i32 expected, 2147483648 provided)."},
      {"version_cmp",
       {api->value_float(1.5)},
       QV_HANDLED,
       "error: version_cmp error: invalid type of 0 argument (i32 expected, 1.5 provided)."},
      {"version_cmp",
       {text("5")},
       QV_HANDLED,
       "error: version_cmp error: invalid type of 0 argument (i32 expected, \"5\" provided)."},
      {"version_cmp",
       {api->value_undefined()},
       QV_HANDLED,
       "error: version_cmp error: invalid type of 0 argument (i32 expected, undefined provided)."},
      {"pass", {api->value_null()}, QV_HANDLED, "null"},
      {"ratio", {}, QV_HANDLED, "0.5"},
      // Names match exactly.
      {"Get_id", {}, QV_NOT_HANDLED, ""},
      {"get_i", {}, QV_NOT_HANDLED, ""},
      {"no_such_method", {api->value_int(1)}, QV_NOT_HANDLED, ""},
  };
  for (const auto& c : cases) {
    auto [answer, result] = engine.script_call(c.name, c.args);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST(WindowStartTest, ComposedPages) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"a@import url(common.css);b@import url(common.css);", "S", "T", "aSbS"},
      {"<p>include \"common.tis\";</p>", "S", "T", "<p>T</p>"},
      {"no markers", "S", "T", "no markers"},
      // The style sheet's own text is not searched again for the script marker... but the
      // script replacement runs over the whole result, as the page is built in two passes.
      {"@import url(common.css);", "include \"common.tis\";", "T", "T"},
      {"bad \xff byte", "", "", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [page, css, tis, want] : cases)
    EXPECT_EQ(compose_page_html(page, css, tis), want) << page;
}

TEST(WindowStartTest, ComposedPageParts) {
  const std::map<std::string, std::string, std::less<>> parts = {{"common.css", "CSS"},
                                                                 {"common.tis", "TIS"},
                                                                 {"a.tis", "A include \"a.tis\";"},
                                                                 {"b.css", "B"},
                                                                 {"bad.tis", "x\xff"}};
  const PagePartLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = parts.find(name);
    if (it == parts.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"include \"common.tis\";|include \"a.tis\";|@import url(b.css);",
       "TIS|A include \"a.tis\";|B"},
      {"include \"a.tis\";include \"a.tis\";", "A include \"a.tis\";A include \"a.tis\";"},
      {"include \"missing.tis\";@import url(common.css);", "include \"missing.tis\";CSS"},
      {"include \"b.css\"; include \"a.tis", "include \"b.css\"; include \"a.tis"},
      {"include \"bad.tis\";", "x\xef\xbf\xbd"},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(compose_page_parts(page, lookup), want) << page;
  EXPECT_EQ(compose_page_parts("include \"a.tis\";", nullptr), "include \"a.tis\";");
}

TEST(WindowStartTest, PlayFileStems) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/rec/123456789.webm", "123456789"},
      {"a.b.c", "a.b"},
      {".hidden", ".hidden"},
      {"dir/", ""},
      {"..", ""},
      {"/a/..", ""},
      {"plain", "plain"},
      {"", ""}};
  for (const auto& [path, stem] : cases) EXPECT_EQ(play_file_stem(path), stem) << path;
}

TEST(WindowStartTest, SessionRecords) {
  EXPECT_EQ(session_record({"--connect", "123", "pw", "-x", "y"}),
            (SessionRecord{"--connect", "123", "pw", {"-x", "y"}}));
  EXPECT_EQ(session_record({"--connect", "123"}), (SessionRecord{"--connect", "123", "", {}}));
  // The main window's relay request stands where a password would: it is no password (the
  // login would otherwise answer with it in place of the saved one) but the relay request.
  EXPECT_EQ(session_record({"--connect", "123", "--relay"}),
            (SessionRecord{"--connect", "123", "", {"--relay"}}));
  EXPECT_EQ(session_record({"--connect", "123", "pw", "--relay"}),
            (SessionRecord{"--connect", "123", "pw", {"--relay"}}));
}

TEST(WindowStartTest, SequenceByRole) {
  std::map<std::string, std::string> texts = {{"index.html", "index @import url(common.css);"},
                                              {"cm.html", "cm"},
                                              {"install.html", "install"},
                                              {"remote.html", "remote include \"common.tis\";"},
                                              {"common.css", "CSS"},
                                              {"common.tis", "TIS"}};
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, std::vector<std::string>>> cases = {
      {{},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "threads", "window_attach_handler 0x700", "window_set_host", "window_load_html index.html",
        "window_show", "run_main_loop", "window_destroy"}},
      {{"--cm"},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "window_set_host", "window_load_html cm.html", "window_hide", "run_main_loop",
        "window_destroy"}},
      {{"--install"},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "window_attach_handler 0x700", "window_set_host", "window_load_html install.html",
        "window_show", "run_main_loop", "window_destroy"}},
      {{"--play", "/tmp/rec/123456789.webm"},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "window_set_title 123456789", "window_set_host", "window_load_html remote.html",
        "window_show", "run_main_loop", "window_destroy"}},
      {{"--connect"},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "window_destroy"}},
      {{"--play"},
       {"set_option 8 15", "set_debug_callback", "window_create 150", "window_set_title Pelvantor",
        "window_destroy"}},
  };
  for (const auto& [args, want] : cases) {
    RecordingEngine& engine = RecordingEngine::reset();
    const qv_engine_api* api = engine.api();
    std::vector<SessionRecord> sessions;
    WindowRoles roles;
    roles.embedded = [&](std::string_view name) -> std::optional<std::string> {
      auto it = texts.find(std::string(name));
      if (it == texts.end()) return std::nullopt;
      return it->second;
    };
    roles.main_window_threads = [&] { engine.record_.push_back("threads"); };
    roles.main_window_handler = [api] { return test_handler(api, 0x700); };
    roles.connection_manager_handler = [api] { return test_handler(api, 0x700); };
    roles.session_handler = [&](const SessionRecord& r) {
      sessions.push_back(r);
      return test_handler(api, 0x100);
    };
    bool attached = false, other = true;
    // The page asks for its behaviour while it is built: the factory gets the record.
    engine.on_main_loop = [&] {
      attached = engine.attach_behavior("native-remote");
      other = engine.attach_behavior("native-remote2");
    };
    LogCapture::get().clear();
    EXPECT_EQ(window_start(api, args, roles), 0);
    EXPECT_EQ(engine.calls(), want) << args.size();
    if (!args.empty() && args[0] == "--play" && args.size() == 2) {
      EXPECT_EQ(engine.page(), "remote TIS");
      EXPECT_TRUE(attached);
      EXPECT_FALSE(other);
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0], (SessionRecord{"--connect", "123456789", "", {}}));
    }
    if (args.empty()) {
      EXPECT_EQ(engine.page(), "index CSS");
    }
    if (args.size() == 1 && (args[0] == "--connect" || args[0] == "--play")) {
      EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Wrong command: [\"" + args[0] + "\"]"),
                1u);
    }
  }
}

#ifdef PELVANTOR_TEST_HOOKS
// Test builds: the page hook's script follows the page whole, as one string literal that no text
// of the script can end early; a file that cannot be read leaves the page as it was and says so.
TEST(WindowStartTest, PageHookScriptFollowsThePageWhole) {
  char dir_template[] = "/tmp/pelvantor-hook-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path script_file = std::filesystem::path(dir_template) / "script.js";
  const std::string script = "var s = '</script><!-- <script>'; // \xff\n'done ' + s";
  std::ofstream(script_file, std::ios::binary) << script;
  WindowRoles roles;
  roles.embedded = [](std::string_view name) -> std::optional<std::string> {
    if (name == "cm.html") return std::string("<html>cm</html>");
    return std::nullopt;
  };
  const auto page_with = [&](const std::string& file) {
    ::setenv("PELVANTOR_TEST_PAGE_SCRIPT", file.c_str(), 1);
    RecordingEngine& engine = RecordingEngine::reset();
    EXPECT_EQ(window_start(engine.api(), {"--cm"}, roles), 0);
    ::unsetenv("PELVANTOR_TEST_PAGE_SCRIPT");
    return engine.page();
  };

  const std::string page = page_with(script_file.string());
  ASSERT_TRUE(page.starts_with("<html>cm</html><script>")) << page;
  // The script's own markup is escaped: the element's closing tag is the only one.
  EXPECT_EQ(page.find("</script>"), page.size() - std::string("</script>\n").size()) << page;
  EXPECT_EQ(page.find("<!--"), std::string::npos) << page;
  const std::string open = "(0, eval)(", close = ")).then(";
  const size_t from = page.find(open), to = page.find(close);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const auto literal =
      nlohmann::json::parse(page.substr(from + open.size(), to - from - open.size()));
  // Bytes that are not UTF-8 are replaced; everything else is the script as written.
  EXPECT_EQ(literal.get<std::string>(),
            "var s = '</script><!-- <script>'; // \xef\xbf\xbd\n'done ' + s");

  testing::internal::CaptureStderr();
  EXPECT_EQ(page_with((std::filesystem::path(dir_template) / "missing.js").string()),
            "<html>cm</html>");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("ERROR:TIS: page script error: cannot read "));
  EXPECT_EQ(page_with(""), "<html>cm</html>");
  std::filesystem::remove_all(dir_template);
}
#endif

// The program's host beside behaviours: its windows have no archive, so a page's load is the
// engine's and nothing is written; a window with one is served from it and names what it lacks
// on standard error; a failed renderer is logged.
TEST(WindowStartTest, TheHostServesLoadsAndLogsRendererFailures) {
  RecordingEngine& engine = RecordingEngine::reset();
  WindowRoles roles;
  roles.embedded = [](std::string_view) -> std::optional<std::string> { return "page"; };
  std::optional<std::string> loaded = "unset";
  engine.on_main_loop = [&] {
    loaded = engine.load_data("app://page/common.css");
    engine.graphics_failure();
  };
  LogCapture::get().clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(window_start(engine.api(), {}, roles), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loaded, std::nullopt);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "error Critical rendering error: e.g. DirectX gfx driver error. Most "
                              "probably bad gfx drivers."),
            1u);

  auto resources = std::make_shared<WindowResources>();
  resources->archive = [](std::string_view path) -> std::optional<std::string> {
    if (path == "parts/logo.svg") return std::string("<svg/>\xff", 7);
    return std::nullopt;
  };
  new_engine_host_handler(engine.api(), nullptr, resources);
  testing::internal::CaptureStderr();
  EXPECT_EQ(engine.load_data("app://page/parts/logo.svg"), std::string("<svg/>\xff", 7));
  EXPECT_EQ(engine.load_data("app://page/parts/gone.css"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sciter] error: can't load parts/gone.css\n");
  EXPECT_FALSE(engine.attach_behavior("native-remote"));
  engine.close();
}

TEST(WindowStartTest, NoWindowEndsWithStatusOne) {
  RecordingEngine& engine = RecordingEngine::reset();
  engine.fail_window_create = true;
  engine.refuse_option = true;
  LogCapture::get().clear();
  EXPECT_EQ(window_start(engine.api(), {"--connect", "1"}, {}), 1);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to create window!"), 1u);
}

TEST(WindowStartTest, EngineDebugLines) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  write_engine_debug(0, "TIS", "a\rb");
  write_engine_debug(2, "CSS", "bad");
  write_engine_debug(1, "DOM", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO:TIS: a\nb\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR:CSS: bad\n");
}

// Where the program's output is a file or a pipe (stdout fully buffered), each line is there as
// soon as it is written, not at the process's end.
TEST(WindowStartTest, EngineDebugLinesReachARedirectedOutputAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  char buffer[BUFSIZ];
  const int buffered = std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  write_engine_debug(0, "TIS", "page script result: ok");
  char got[256] = {};
  const ssize_t n = ::read(fds[0], got, sizeof got - 1);
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(buffered, 0);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0),
            "INFO:TIS: page script result: ok\n");
}

}  // namespace
}  // namespace libquorvane::ui

namespace libquorvane::ui {
namespace {

// The JSON form values take between the engine and its pages.
TEST(WindowStartTest, EngineValuesCrossAsJson) {
  auto f64 = [](double d) {
    qv_value v;
    v.kind = QV_FLOAT;
    v.d = d;
    return v;
  };
  // What a value writes, and that the text reads back to itself.
  for (const auto& [v, text] : std::vector<std::pair<qv_value, std::string>>{
           {f64(-0.0), "-0.0"},
           {f64(2147483648.0), "2147483648"},
           {f64(1.5), "1.5"},
           {qv_value{}, R"({"\u0000u":0})"},
       }) {
    EXPECT_EQ(qv_engine::to_json(v), text);
    auto back = qv_engine::from_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->kind, v.kind) << text;
    EXPECT_EQ(qv_engine::to_json(*back), text);
  }
  // What the decoder makes of a page's text.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},  // a lone surrogate has no UTF-8 form
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {R"({"\u0000b":"AAH+/w=="})", R"({"\u0000b":"AAH+/w=="})"},
      {"[2147483647, 2147483648, -2147483648]", "[2147483647,2147483648,-2147483648]"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
  };
  for (const auto& [in, out] : reads) {
    auto v = qv_engine::from_json(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(qv_engine::to_json(*v), out) << in;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "[", "{\"a\"}", "01x", "\"\x01\"", R"({"\u0000b":"!!"})",
                                std::string(66, '[') + std::string(66, ']')})
    EXPECT_FALSE(qv_engine::from_json(bad)) << bad;
  EXPECT_TRUE(qv_engine::from_json(std::string(65, '[') + std::string(65, ']')));
}

// Bodies as large as the engine reads: their size in values, not in bytes, bounds what the decoder
// holds (64 MiB of empty arrays once made the decoder hold 4 GiB).
TEST(WindowStartTest, RequestBodiesAtThePagesLimit) {
  auto body_of = [](size_t items, std::string_view item) {
    std::string s = R"({"element":0,"method":"send_chat","args":[)";
    for (size_t i = 0; i < items; ++i) (s += item) += ',';
    s.back() = ']';
    return s + '}';
  };
  // The body's own map and its three values (the last one the array): four besides the items.
  const size_t most_items = qv_engine::kMaxJsonValues - 4;
  EXPECT_TRUE(qv_engine::from_json(body_of(most_items, "[]")));
  EXPECT_FALSE(qv_engine::from_json(body_of(most_items + 1, "[]")));
  const std::string flood = body_of((qv_engine::kMaxRequestBody - 48) / 3, "[]");
  ASSERT_LE(flood.size(), qv_engine::kMaxRequestBody);
  EXPECT_FALSE(qv_engine::from_json(flood));
  // One text as long as a body may be reads whole.
  const std::string text(qv_engine::kMaxRequestBody - 64, 'x');
  auto one = qv_engine::from_json(body_of(1, "\"" + text + "\""));
  ASSERT_TRUE(one);
  auto call = qv_engine::decode_call(*one);
  ASSERT_TRUE(call);
  ASSERT_EQ(call->args.size(), 1u);
  EXPECT_EQ(call->args[0]->s.size(), text.size());
}

// How the engine reads a page's call out of its body.
TEST(WindowStartTest, RequestBodiesReadAsCalls) {
  for (const auto& [body, element, method, argc] :
       std::vector<std::tuple<std::string, int32_t, std::string, size_t>>{
           {R"({"element":0,"method":"send_chat","args":["hi"]})", 0, "send_chat", 1},
           {R"({"args":[1,2,3],"method":"m","element":7,"extra":null})", 7, "m", 3},
           {R"({"element":-1,"method":"","args":[]})", -1, "", 0},
       }) {
    auto v = qv_engine::from_json(body);
    ASSERT_TRUE(v) << body;
    auto call = qv_engine::decode_call(*v);
    ASSERT_TRUE(call) << body;
    EXPECT_EQ(call->element, element) << body;
    EXPECT_EQ(call->method, method) << body;
    EXPECT_EQ(call->args.size(), argc) << body;
  }
  for (const std::string& body : std::vector<std::string>{
           R"({"method":"m","args":[]})", R"({"element":1.5,"method":"m","args":[]})",
           R"({"element":1,"method":5,"args":[]})", R"({"element":1,"method":"m","args":{}})",
           R"({"element":1,"method":"m"})", R"(["element",1])", "null"}) {
    auto v = qv_engine::from_json(body);
    ASSERT_TRUE(v) << body;
    EXPECT_FALSE(qv_engine::decode_call(*v)) << body;
  }
}

}  // namespace
}  // namespace libquorvane::ui
