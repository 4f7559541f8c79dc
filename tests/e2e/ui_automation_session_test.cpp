// Window automation end to end: the per-user server ("--server", a real process on Xvfb, as an
// account that is not root, beside a stand-in connection manager) and our GTK3 program on its
// display with the accessibility stack, whose bus belongs to the server's account. A scripted
// agent peer logs in as a remote desktop and drives the server through a table of steps; each
// answer envelope equals byte for byte the one this process's own reading of the same desktop
// gives for the same command at the same moment (or a fixed text: then this process does not repeat
// the command, which acts on the desktop or needs the server's video), and every command shows in
// the host's activity log, read over the server's IPC. Peers of a file-transfer, terminal or
// camera session, and a view-only peer acting on the desktop, are refused and leave no trace.
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "libs/base/image/png.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/e2e/server_option.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
namespace ua = libquorvane::internal_relay::ui_automation;
using headless_e2e::kPassword;
using Json = nlohmann::json;
using peer_exchange::receive_until;
using peer_exchange::send;
using vqz_common::transport::FramedStream;

constexpr char kRemoteOnly[] =
    "Die Fensterautomatisierung ist nur in einer angemeldeten Fernsteuerungssitzung möglich.";
constexpr char kViewOnly[] =
    "Die Pelvantor erlaubt in dieser Sitzung keine Eingaben. Im Nur-Ansehen-Modus ist nur das "
    "Lesen möglich.";
constexpr char kTypedText[] = "Hallo vom Agenten";

std::string refusal(const char* text) {
  return std::string(R"({"code":"denied","error":")") + text + R"(","ok":false,"version":1})";
}

// What a step sees: the program's window and the answers of the steps before it.
struct Progress {
  std::string window;
  std::vector<Json> answers;
};

// One command of the agent. Adding a command to the test is one row of the table.
struct Step {
  std::string what;
  std::function<Json(const Progress&)> command;
  // The answer's bytes when they are fixed; none: this process's own reading of the same
  // command gives them.
  std::function<std::optional<std::string>(const Progress&)> fixed_answer = nullptr;
  // What the answer must show besides.
  std::function<void(const Json& answer, const Progress&)> check = nullptr;
  // The texts of its entry in the host's activity log.
  std::vector<std::string> activity;
  // Result fields whose numbers differ between two readings (the time a wait took): their
  // numbers are left out of the comparison.
  std::vector<std::string> varying = {};
  // What the answer's image must show.
  std::function<void(std::span<const std::uint8_t> image)> check_image = nullptr;
};

// The id of the first element of a find_elements answer.
std::string found_id(const Json& answer) {
  const Json& elements = answer["result"]["elements"];
  return elements.empty() ? std::string() : elements[0]["id"].get<std::string>();
}

// The id of the first element named `name` in a get_tree element and its children.
std::string id_named(const Json& element, const std::string& name) {
  if (element.value("name", "") == name) return element.value("id", "");
  for (const Json& child : element.value("children", Json::array())) {
    if (std::string id = id_named(child, name); !id.empty()) return id;
  }
  return {};
}

// `answer` with the numbers of the fields `varying` blanked.
std::string without_numbers_of(std::string answer, const std::vector<std::string>& varying) {
  for (const std::string& field : varying) {
    const std::string key = "\"" + field + "\":";
    for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
      const std::size_t digits = at + key.size();
      const std::size_t end = answer.find_first_not_of("0123456789", digits);
      answer.replace(digits, (end == std::string::npos ? answer.size() : end) - digits, "_");
    }
  }
  return answer;
}

// This process's reading of the same desktop: its own road, worker and connection.
struct Mirror {
  ua::AutomationRoad road;
  std::shared_ptr<libquorvane::server::service::testing::RecordingSender> queue =
      std::make_shared<libquorvane::server::service::testing::RecordingSender>();
  libquorvane::server::interfaces::AutomationContext context;
  std::uint64_t next_id = 0;

  explicit Mirror(const std::string& a11y_address) : road(options(a11y_address)) {
    context.conn_id = 99;
    // The server's one display (the fixture's Xvfb).
    context.displays = {{0, 0, 1280, 800, 1.0}};
    context.outgoing = queue;
    context.remote_control = true;
    context.input_allowed = true;
  }
  static ua::RoadOptions options(std::string address) {
    ua::RoadOptions o;
    o.make_executor = [address]() -> std::unique_ptr<ua::CommandExecutor> {
      auto bus = ua::AtspiBus::connect(address);
      if (!bus) return nullptr;
      return std::make_unique<ua::AutomationExecutor>(std::move(*bus));
    };
    return o;
  }
  std::string run(const Json& command) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id;
    request.timeout_ms = 30'000;
    request.payload = command.dump();
    const std::size_t before = queue->size();
    road.handle_request(request, context);
    test_support::wait_until([&] { return queue->size() > before; }, 1min, 100ms);
    const auto messages = queue->messages();
    if (messages.size() == before) return {};
    return std::string(messages.back()->ui_automation_response().payload);
  }
};

struct Exchange {
  std::string sent;
  std::string answer;
  std::vector<std::uint8_t> image;
  std::string mirrored;
};

struct SessionOutcome {
  std::optional<vqz::LoginResponse> login;
  std::vector<Exchange> exchanges;
};

vqz::Message automation_request(std::uint64_t id, const std::string& payload) {
  vqz::Message m;
  auto& request = m.mut_ui_automation_request();
  request.id = id;
  request.timeout_ms = 30'000;
  request.payload = payload;
  return m;
}

// Logs in with `login` (an agent then watches display 0, a view-only peer switches its input off)
// and sends the commands one by one, each after the answer to the one before; `mirror` (when
// given) reads each command without a fixed answer right after the server answered it.
asio::awaitable<SessionOutcome> drive(test_rendezvous::TestPeer& peer, std::string id,
                                      test_rendezvous::LoginOptions login, bool agent,
                                      bool view_only, const std::vector<Step>* steps,
                                      Progress* progress, Mirror* mirror) {
  SessionOutcome o;
  auto connection = co_await peer.connect(id);
  if (!connection) co_return o;
  FramedStream& stream = connection->stream;
  o.login = co_await peer_exchange::log_in_with(stream, std::move(login), 20'000, agent);
  if (!o.login || !o.login->has_peer_info()) co_return o;
  if (agent) {
    // An agent watches no display until it asks; a window screenshot needs the display watched.
    vqz::Message watch;
    watch.mut_misc().mut_capture_displays().set = {0};
    if (!co_await send(stream, watch)) co_return o;
  }
  if (view_only) {
    vqz::Message option;
    option.mut_misc().mut_option().disable_keyboard = vqz::OptionMessage_BoolOption::Yes;
    if (!co_await send(stream, option)) co_return o;
  }
  std::uint64_t request_id = 1000;
  for (const Step& step : *steps) {
    Exchange e;
    e.sent = step.command(*progress).dump();
    ++request_id;
    if (!co_await send(stream, automation_request(request_id, e.sent))) co_return o;
    auto answer = co_await receive_until(
        stream,
        [request_id](const vqz::Message& m) {
          return m.has_ui_automation_response() && m.ui_automation_response().id == request_id;
        },
        nullptr, 60'000);
    if (!answer) co_return o;
    e.answer = answer->ui_automation_response().payload;
    e.image = answer->ui_automation_response().image.to_vector();
    if (mirror && !step.fixed_answer) e.mirrored = mirror->run(Json::parse(e.sent));
    progress->answers.push_back(Json::parse(e.answer, nullptr, false));
    o.exchanges.push_back(std::move(e));
  }
  co_return o;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The names on the bus at `address` but the asking connection's own: who is connected to it.
std::set<std::string> names_on(const std::string& address) {
  std::set<std::string> names;
  auto bus = ua::open_message_bus(address);
  if (!bus) return names;
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) {
    GVariantIter* listed = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &listed);
    while (g_variant_iter_loop(listed, "&s", &name)) names.insert(name);
    g_variant_iter_free(listed);
    g_variant_unref(reply);
  }
  names.erase(g_dbus_connection_get_unique_name(*bus));
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return names;
}

// The threads of process `pid` named `name`.
std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

class UiAutomationSessionTest : public headless_e2e::PasswordServerTest {
 protected:
  void TearDown() override {
    mirror_.reset();
    env_.reset();
    stack_.reset();
    PasswordServerTest::TearDown();
  }

  // The server with the session bus of the stack, then the desktop on the server's display.
  void start() {
    stack_ = std::make_unique<ua::testing::Gtk3Stack>();
    stack_->desktop_user = kDesktopUser;
    std::string bus_failed;
    start_password_server(
        {}, {},
        [this, &bus_failed] {
          bus_failed = stack_->start_bus();
          if (bus_failed.empty())
            more_server_env_["DBUS_SESSION_BUS_ADDRESS"] = stack_->session->address();
        },
        300);
    ASSERT_EQ(bus_failed, "");
    if (HasFatalFailure()) return;
    ASSERT_EQ(stack_->start_desktop(display_->env()), "");
    // This process's own reading takes the display from the environment.
    env_ = std::make_unique<test_support::ScopedEnv>(display_->env());
    Json state;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          state = stack_->app_state();
          return state.is_object() && state.contains("xid");
        },
        1min, 100ms))
        << diagnostics();
    window_ = "w" + std::to_string(state["xid"].get<std::uint64_t>());
    app_pid_ = state["pid"].get<int>();
    mirror_ = std::make_unique<Mirror>(stack_->a11y_address);
    // The program is on the accessibility bus a moment after it shows its window.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          const Json answer = Json::parse(
              mirror_->run(
                  {{"version", 1}, {"cmd", "get_tree"}, {"target", window_}, {"depth", 1}}),
              nullptr, false);
          return answer.is_object() && answer.value("ok", false);
        },
        1min, 100ms));
  }

  std::string activity() { return run(server_option(kDesktopUser, "internal-protocol-parts")); }

  test_rendezvous::LoginOptions login(peer_exchange::SessionKind kind = std::monostate{}) const {
    return {.id = id_,
            .my_name = "e2e agent",
            .session_id = 4801,
            .password = std::string(kPassword),
            .session = std::move(kind)};
  }

  std::unique_ptr<ua::testing::Gtk3Stack> stack_;
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::unique_ptr<Mirror> mirror_;
  std::string window_;
  int app_pid_ = 0;
  int clicks_before_ = 0;
};

TEST_F(UiAutomationSessionTest, AnAgentReadsAndTypesIntoTheDesktopAndEveryCommandIsLogged) {
  start();
  if (HasFatalFailure()) return;
  const pid_t server = servers_.front()->pid();
  const std::string before = activity();
  // [[five tabs], [five flags], [counter, kind], legend]
  ASSERT_EQ(before.rfind("[[", 0), 0u) << before << "\n" << diagnostics();

  // Sessions that may not automate: answered with the refusal once, and nothing else happens.
  const std::vector<Step> one_read = {
      {"get_tree",
       [](const Progress& p) {
         return Json{{"version", 1}, {"cmd", "get_tree"}, {"target", p.window}};
       },
       nullptr,
       nullptr,
       {}},
  };
  // Nobody new joins the accessibility bus while the refusals are answered.
  const std::set<std::string> on_bus = names_on(stack_->a11y_address);
  ASSERT_FALSE(on_bus.empty());
  vqz::FileTransfer transfer;
  transfer.dir = "/";
  vqz::Terminal terminal;
  terminal.service_id = "ua-e2e";
  for (auto kind : {peer_exchange::SessionKind(transfer), peer_exchange::SessionKind(terminal),
                    peer_exchange::SessionKind(vqz::ViewCamera{})}) {
    test_rendezvous::TestPeer peer(peer_settings());
    Progress progress{window_, {}};
    const SessionOutcome o =
        run(drive(peer, id_, login(kind), false, false, &one_read, &progress, nullptr));
    ASSERT_TRUE(o.login && o.login->has_peer_info())
        << (o.login ? o.login->error() : "<no answer>") << "\n"
        << diagnostics();
    ASSERT_EQ(o.exchanges.size(), 1u) << diagnostics();
    EXPECT_EQ(o.exchanges[0].answer, refusal(kRemoteOnly));
  }
  EXPECT_EQ(threads_named(server, "ui-automation"), 0u);
  EXPECT_EQ(names_on(stack_->a11y_address), on_bus);
  EXPECT_EQ(occurrences(activity(), "Elementbaum lesen"), occurrences(before, "Elementbaum lesen"));

  const std::vector<Step> steps = {
      {"list_processes",
       [](const Progress&) {
         return Json{{"version", 1}, {"cmd", "list_processes"}, {"title", "Testfenster"}};
       },
       nullptr,
       [this](const Json& answer, const Progress& p) {
         ASSERT_EQ(answer["result"]["processes"].size(), 1u) << answer.dump();
         const Json& process = answer["result"]["processes"][0];
         EXPECT_EQ(process["pid"], app_pid_);
         ASSERT_EQ(process["windows"].size(), 1u);
         EXPECT_EQ(process["windows"][0]["id"], p.window);
         EXPECT_EQ(process["windows"][0]["title"], "Pelvantor Testfenster");
       },
       {"Prozesse und Fenster lesen"}},
      {"get_tree",
       [](const Progress& p) {
         return Json{{"version", 1}, {"cmd", "get_tree"}, {"target", p.window}, {"depth", 4}};
       },
       nullptr,
       [](const Json& answer, const Progress& p) {
         EXPECT_EQ(answer["result"]["root"]["id"], p.window);
         EXPECT_NE(answer.dump().find("\"name\":\"Drücken\""), std::string::npos);
       },
       {"Elementbaum lesen", "Fenster „Pelvantor Testfenster“"}},
      {"find_elements",
       [](const Progress& p) {
         return Json{
             {"version", 1}, {"cmd", "find_elements"}, {"window", p.window}, {"name", "Eingabe"}};
       },
       nullptr,
       [](const Json& answer, const Progress&) {
         ASSERT_EQ(answer["result"]["elements"].size(), 1u) << answer.dump();
         EXPECT_EQ(answer["result"]["elements"][0]["control_type"], "Edit");
       },
       {"Elemente suchen"}},
      {"element_info",
       [](const Progress& p) {
         return Json{{"version", 1}, {"cmd", "element_info"}, {"element", found_id(p.answers[2])}};
       },
       nullptr,
       [this](const Json& answer, const Progress& p) {
         EXPECT_EQ(answer["result"]["id"], found_id(p.answers[2]));
         EXPECT_EQ(answer["result"]["process_id"], app_pid_);
         // The entry as it was before the agent typed into it.
         EXPECT_EQ(answer["result"]["value"], "");
       },
       {"Elementdaten lesen", "Edit „Eingabe“"}},
      {"set_value",
       [](const Progress& p) {
         return Json{{"version", 1},
                     {"cmd", "element_action"},
                     {"element", found_id(p.answers[2])},
                     {"action", "set_value"},
                     {"value", kTypedText}};
       },
       [](const Progress& p) -> std::optional<std::string> {
         return R"({"ok":true,"result":{"action":"set_value","done":true,"element":")" +
                found_id(p.answers[2]) + R"("},"version":1})";
       },
       [this](const Json&, const Progress&) {
         EXPECT_TRUE(test_support::wait_until(
             [this] { return stack_->app_state().value("entry", "") == kTypedText; }, 1min, 100ms))
             << stack_->app_state().dump();
       },
       {"set_value", "Edit „Eingabe“"}},
      // A click is a gesture through the server's own input: the program counts it.
      {"click",
       [this](const Progress& p) {
         clicks_before_ = stack_->app_state().value("clicks", -1);
         return Json{{"version", 1},
                     {"cmd", "element_action"},
                     {"element", id_named(p.answers[1]["result"]["root"], "Drücken")},
                     {"action", "click"}};
       },
       [](const Progress& p) -> std::optional<std::string> {
         return R"({"ok":true,"result":{"action":"click","done":true,"element":")" +
                id_named(p.answers[1]["result"]["root"], "Drücken") + R"("},"version":1})";
       },
       [this](const Json&, const Progress&) {
         EXPECT_TRUE(test_support::wait_until(
             [this] { return stack_->app_state().value("clicks", -1) == clicks_before_ + 1; }, 1min,
             100ms))
             << stack_->app_state().dump();
       },
       {"click", "Button „Drücken“"}},
      // The window's picture comes from the server's video service.
      {"window_screenshot",
       [](const Progress& p) {
         return Json{{"version", 1}, {"cmd", "window_screenshot"}, {"window", p.window}};
       },
       [](const Progress& p) -> std::optional<std::string> {
         const Json& rect = p.answers[0]["result"]["processes"][0]["windows"][0]["rect"];
         const std::string width = rect["width"].dump();
         const std::string height = rect["height"].dump();
         return R"({"ok":true,"result":{"clipped":null,"display":0,"element":null,"height":)" +
                height + R"(,"rect":{"height":)" + height + R"(,"width":)" + width +
                R"(,"x":0,"y":0},"width":)" + width + R"(,"window":")" + p.window +
                R"("},"version":1})";
       },
       nullptr,
       {"Fensteraufnahme", "Pelvantor Testfenster"},
       {},
       [](std::span<const std::uint8_t> png) {
         auto image = base::image::decode_png_rgba(png);
         ASSERT_TRUE(image) << image.error().message();
         ASSERT_GT(image->width * image->height, 0u);
         // A window of widgets, not a flat field: many colours in its picture.
         std::set<std::uint32_t> colours;
         for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4)
           colours.insert(image->pixels[i] << 16 | image->pixels[i + 1] << 8 |
                          image->pixels[i + 2]);
         EXPECT_GT(colours.size(), 16u);
       }},
      {"wait_for",
       [](const Progress& p) {
         return Json{{"version", 1},
                     {"cmd", "wait_for"},
                     {"until", "appears"},
                     {"window", p.window},
                     {"name", "Drücken"}};
       },
       nullptr,
       [](const Json& answer, const Progress&) {
         EXPECT_EQ(answer["result"]["met"], true);
         EXPECT_EQ(answer["result"]["element"]["name"], "Drücken");
       },
       {"Warten, bis etwas erscheint", "Suche nach „Drücken“"},
       {"waited_ms"}},
  };
  test_rendezvous::TestPeer agent(peer_settings());
  Progress progress{window_, {}};
  const SessionOutcome o =
      run(drive(agent, id_, login(), true, false, &steps, &progress, mirror_.get()));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << diagnostics();
  ASSERT_EQ(o.exchanges.size(), steps.size()) << diagnostics();
  const std::string logged = activity();
  // The agent's commands ran on the one worker thread, which the refusals never started, with
  // its one connection to the accessibility bus.
  EXPECT_EQ(threads_named(server, "ui-automation"), 1u);
  EXPECT_EQ(names_on(stack_->a11y_address).size(), on_bus.size() + 1);
  Progress seen{window_, {}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    const Exchange& e = o.exchanges[i];
    const Json answer = Json::parse(e.answer, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.value("ok", false)) << e.answer;
    const auto fixed = steps[i].fixed_answer ? steps[i].fixed_answer(seen) : std::nullopt;
    if (fixed) {
      EXPECT_EQ(e.answer, *fixed);
    } else {
      EXPECT_EQ(without_numbers_of(e.answer, steps[i].varying),
                without_numbers_of(e.mirrored, steps[i].varying));
    }
    if (steps[i].check) steps[i].check(answer, seen);
    if (steps[i].check_image) {
      steps[i].check_image(e.image);
    } else {
      EXPECT_TRUE(e.image.empty());
    }
    for (const std::string& text : steps[i].activity)
      EXPECT_GT(occurrences(logged, text), occurrences(before, text)) << text << "\n" << logged;
    seen.answers.push_back(answer);
  }
  // The typed text stays out of the log and the protocol.
  EXPECT_EQ(diagnostics().find(kTypedText), std::string::npos);
  EXPECT_EQ(logged.find(kTypedText), std::string::npos);

  // A view-only peer reads, but its acting command on the element it found is refused: no
  // entry, the program unchanged.
  const std::vector<Step> view = {
      steps[2],
      {"set_value",
       [](const Progress& p) {
         return Json{{"version", 1},
                     {"cmd", "element_action"},
                     {"element", found_id(p.answers.back())},
                     {"action", "set_value"},
                     {"value", "nur ansehen"}};
       },
       nullptr,
       nullptr,
       {}},
  };
  test_rendezvous::TestPeer viewer(peer_settings());
  Progress viewer_progress{window_, {}};
  const SessionOutcome v =
      run(drive(viewer, id_, login(), true, true, &view, &viewer_progress, nullptr));
  ASSERT_TRUE(v.login && v.login->has_peer_info()) << diagnostics();
  ASSERT_EQ(v.exchanges.size(), 2u) << diagnostics();
  const Json viewed = Json::parse(v.exchanges[0].answer, nullptr, false);
  ASSERT_TRUE(viewed.is_object() && viewed.value("ok", false)) << v.exchanges[0].answer;
  EXPECT_EQ(found_id(viewed), "e1");
  EXPECT_EQ(v.exchanges[1].answer, refusal(kViewOnly));
  const std::string after_view = activity();
  EXPECT_EQ(occurrences(after_view, "Elemente suchen"), occurrences(logged, "Elemente suchen") + 1);
  EXPECT_EQ(occurrences(after_view, "set_value"), occurrences(logged, "set_value"));
  EXPECT_EQ(stack_->app_state().value("entry", ""), kTypedText);
}

}  // namespace
