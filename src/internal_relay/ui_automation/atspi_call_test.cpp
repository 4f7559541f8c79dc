#include "src/internal_relay/ui_automation/atspi_call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/atspi_element.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/fake_atspi_app.h"
#include "src/internal_relay/ui_automation/fake_atspi_app_fixture.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";

std::uint32_t bits(std::initializer_list<unsigned> states) {
  std::uint32_t word = 0;
  for (unsigned s : states) word |= 1U << s;
  return word;
}

// One private bus for the suite; each test gets a fresh program on it and a fresh worker side.
using AtspiCallTest = testing::FakeAtspiAppTest;

TEST(AtspiErrorMapTest, NamesSortIntoKindsAndKindsIntoFailures) {
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::uint64_t> id;
    AutomationFailure want;
  };
  const std::vector<Case> cases = {
      {"org.freedesktop.DBus.Error.UnknownObject", "x", 7, {"stale", stale_element_text(7)}},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "x", 7, {"stale", stale_element_text(7)}},
      {"org.freedesktop.DBus.Error.NameHasNoOwner",
       "",
       {},
       {"stale", "Das Element besteht nicht mehr."}},
      {"org.freedesktop.DBus.Error.AccessDenied",
       "no",
       3,
       {"denied", "Das Programm verweigert den Zugriff auf seine Bedienungshilfen."}},
      {"org.freedesktop.DBus.Error.NoReply",
       "Timeout was reached",
       {},
       {"failed", "AT-SPI2 meldet einen Fehler: Das Programm antwortet nicht."}},
      {"org.freedesktop.DBus.Error.Timeout",
       "",
       {},
       {"failed", "AT-SPI2 meldet einen Fehler: Das Programm antwortet nicht."}},
      {"com.example.Broken", "kaputt", 2, {"failed", "AT-SPI2 meldet einen Fehler: kaputt"}},
      {"", "", {}, {"failed", "AT-SPI2 meldet einen Fehler: "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atspi_failure(atspi_map_dbus_error({c.name, c.message}), c.id), c.want) << c.name;
  }
  EXPECT_EQ(atspi_failure(AtspiError::invalid("Text bleibt.")),
            (AutomationFailure{"invalid", "Text bleibt."}));
}

// The session bus's org.a11y.Bus is told to switch accessibility on, then asked for the
// accessibility bus (here the same private bus), which the worker then uses.
TEST_F(AtspiCallTest, TheAccessibilityBusIsReachedThroughTheSessionBusOrTheUsersBus) {
  auto a11y = FakeAtspiApp::start(session_->address());
  ASSERT_TRUE(a11y) << a11y.error().message();
  ASSERT_TRUE((*a11y)->own_name("org.a11y.Bus"));
  FakeObject launcher;
  launcher.misbehaviour["GetAddress"] = FakeMisbehaviour::reply("('" + session_->address() + "',)");
  (*a11y)->set_object("/org/a11y/bus", launcher);
  FakeObject root;
  root.role = "desktop frame";
  app_->set_object(kRegistryRootPath, root);

  const std::string nowhere = "unix:path=/nonexistent/bus";
  // The session bus first, the user's bus when the session bus cannot be opened.
  for (const auto& [session, fallback] :
       {std::pair{session_->address(), nowhere}, std::pair{nowhere, session_->address()}}) {
    (*a11y)->clear_calls();
    auto bus = atspi_bus_connect(session, fallback);
    ASSERT_TRUE(bus) << bus.error().message();
    const auto calls = (*a11y)->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(calls[0].member, "Set");
    EXPECT_EQ(calls[0].args, "('org.a11y.Status', 'IsEnabled', <true>)");
    EXPECT_EQ(calls[1].member, "GetAddress");
    bus->begin_command();
    auto role = atspi_get_role(*bus, {kRegistryBusName, kRegistryRootPath});
    ASSERT_TRUE(role) << role.error().text;
    EXPECT_EQ(*role, 0u);
  }
  EXPECT_EQ(user_bus_address(), "unix:path=/run/user/" + std::to_string(getuid()) + "/bus");

  // Unreachable: no bus at all, the launcher gone, an accessibility bus that does not listen.
  constexpr std::string_view kUnreachable = "Der Bus der Bedienungshilfen ist nicht erreichbar: ";
  auto none = atspi_bus_connect(nowhere, nowhere);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(kUnreachable)) << none.error().message();
  EXPECT_GT(none.error().message().size(), kUnreachable.size());
  launcher.misbehaviour["GetAddress"] =
      FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed", "kein Bus");
  (*a11y)->set_object("/org/a11y/bus", launcher);
  auto refused = atspi_bus_connect(session_->address(), nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string(kUnreachable) + "kein Bus");
  launcher.misbehaviour["GetAddress"] = FakeMisbehaviour::reply("('" + nowhere + "',)");
  (*a11y)->set_object("/org/a11y/bus", launcher);
  auto silent = atspi_bus_connect(session_->address(), nowhere);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().message().starts_with(kUnreachable)) << silent.error().message();
}

TEST_F(AtspiCallTest, ErrorRepliesOfTheProgramReachTheAgentAsTheirFailures) {
  FakeObject denied;
  denied.misbehaviour["GetState"] =
      FakeMisbehaviour::error("org.freedesktop.DBus.Error.AccessDenied");
  denied.misbehaviour["GetChildren"] = FakeMisbehaviour::error("com.example.Odd", "seltsam");
  app_->set_object("/denied", denied);

  auto gone = atspi_get_state(state_.ctx.bus, ref("/missing"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(atspi_failure(gone.error(), 7).message, stale_element_text(7));
  EXPECT_EQ(atspi_get_state(state_.ctx.bus, ref("/denied")).error(), AtspiError::denied());
  EXPECT_EQ(atspi_get_children(state_.ctx.bus, ref("/denied")).error(),
            AtspiError::other("seltsam"));
  // A program that quit: its name has no owner any more.
  EXPECT_EQ(atspi_get_state(state_.ctx.bus, {":1.9999", "/x"}).error(), AtspiError::gone());
  // GetInterfaces never fails: nothing offered.
  EXPECT_TRUE(atspi_get_interfaces(state_.ctx.bus, ref("/missing")).empty());
  // A malformed address never leaves this process.
  const auto before = app_->call_count();
  EXPECT_EQ(atspi_get_state(state_.ctx.bus, {"not a name", "/x"}).error().kind,
            AtspiError::Kind::kOther);
  EXPECT_EQ(atspi_get_state(state_.ctx.bus, {app_->bus_name(), "no/path"}).error().kind,
            AtspiError::Kind::kOther);
  EXPECT_EQ(app_->call_count(), before);
}

TEST_F(AtspiCallTest, RepliesOfTheWrongTypeAndNullChildren) {
  FakeObject odd;
  odd.misbehaviour["GetChildren"] = FakeMisbehaviour::reply("('no children',)");
  odd.misbehaviour["GetState"] = FakeMisbehaviour::reply("(['a', 'b'],)");
  odd.misbehaviour["GetText"] = FakeMisbehaviour::reply("(uint32 5,)");
  odd.misbehaviour["NActions"] = FakeMisbehaviour::reply("(<'three'>,)");
  odd.misbehaviour["GetInterfaces"] = FakeMisbehaviour::reply("(5,)");
  app_->set_object("/odd", odd);
  FakeObject worse;
  worse.misbehaviour["GetState"] = FakeMisbehaviour::reply("('on',)");
  app_->set_object("/worse", worse);
  FakeObject parent;
  parent.children = {{"", "/a"}, {"", kNullPath}, {"", "/b"}};
  app_->set_object("/parent", parent);
  FakeObject only_null;
  only_null.children = {{"", kNullPath}, {"", kNullPath}};
  app_->set_object("/only_null", only_null);

  auto children = atspi_get_children(state_.ctx.bus, ref("/odd"));
  ASSERT_FALSE(children);
  EXPECT_EQ(children.error().kind, AtspiError::Kind::kOther);
  EXPECT_NE(children.error().text.find("(s)"), std::string::npos) << children.error().text;
  // An array of something else holds no states; a reply that is no array fails.
  auto states = atspi_get_state(state_.ctx.bus, ref("/odd"));
  ASSERT_TRUE(states);
  EXPECT_TRUE(states->empty());
  EXPECT_EQ(atspi_get_state(state_.ctx.bus, ref("/worse")).error().kind, AtspiError::Kind::kOther);
  EXPECT_EQ(atspi_get_text(state_.ctx.bus, ref("/odd")).error().kind, AtspiError::Kind::kOther);
  EXPECT_EQ(atspi_get_int_property(state_.ctx.bus, ref("/odd"), "org.a11y.atspi.Action", "NActions")
                .error()
                .kind,
            AtspiError::Kind::kOther);
  EXPECT_TRUE(atspi_get_interfaces(state_.ctx.bus, ref("/odd")).empty());
  EXPECT_TRUE(atspi_action_names(state_.ctx, element("/odd")).empty());

  auto listed = atspi_get_children(state_.ctx.bus, ref("/parent"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<AccessibleRef>{ref("/a"), ref("/b")}));
  auto none = atspi_get_children(state_.ctx.bus, ref("/only_null"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Unreadable children are left out of the elements.
  FakeObject a;
  a.role = "label";
  a.name = "A";
  app_->set_object("/a", a);
  auto elements = element_children(state_.ctx, element("/parent"));
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 1U);
  EXPECT_EQ(elements->front().props.name, "A");
}

TEST_F(AtspiCallTest, AProgramThatGivesNoAnswerFailsAtOnceForTheRestOfTheCommand) {
  FakeObject hung;
  hung.misbehaviour["GetRoleName"] = FakeMisbehaviour::no_reply();
  app_->set_object("/hung", hung);
  app_->set_object("/fine", FakeObject{});

  auto first = atspi_read_element(state_.ctx, app_->bus_name(), "/hung", 0, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(
      atspi_failure(first.error()),
      (AutomationFailure{"failed", "AT-SPI2 meldet einen Fehler: Das Programm antwortet nicht."}));
  EXPECT_TRUE(state_.ctx.bus.unresponsive().contains(app_->bus_name()));
  const auto asked = app_->call_count();
  // Another object of the same program: no call goes out, the same failure comes back.
  auto second = atspi_read_element(state_.ctx, app_->bus_name(), "/fine", 0, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AtspiError::other(kNoAnswerText));
  EXPECT_TRUE(atspi_get_interfaces(state_.ctx.bus, ref("/fine")).empty());
  EXPECT_EQ(app_->call_count(), asked);
  // The next command asks again.
  state_.ctx.bus.begin_command();
  EXPECT_TRUE(atspi_read_element(state_.ctx, app_->bus_name(), "/fine", 0, 0));
  EXPECT_GT(app_->call_count(), asked);
}

TEST_F(AtspiCallTest, ExtentsThatGaveNoAnswerAreNeverAskedAgain) {
  FakeObject slow;
  slow.name = "Langsam";
  slow.misbehaviour["GetExtents"] = FakeMisbehaviour::no_reply();
  app_->set_object("/slow", slow);
  auto read = atspi_read_element(state_.ctx, app_->bus_name(), "/slow", 0, 0);
  ASSERT_TRUE(read);  // the role came first, only the extents are missing
  EXPECT_FALSE(read->rect_present);
  EXPECT_TRUE(state_.ctx.slow_extents.contains(app_->bus_name()));
  state_.ctx.bus.begin_command();
  app_->clear_calls();
  read = atspi_read_element(state_.ctx, app_->bus_name(), "/slow", 0, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Langsam");
  EXPECT_EQ(calls_of("GetExtents"), 0U);
}

TEST_F(AtspiCallTest, ReadingAnObject) {
  FakeObject label;
  label.role = "label";
  label.text = "Beschriftung aus dem Text";
  label.states = {bits({kStateEnabled, kStateShowing})};
  label.extents = {-1, 5, 10, 10};
  app_->set_object("/label", label);
  FakeObject editable;
  editable.role = "text";
  editable.text = "nicht als Name";
  editable.states = {bits({kStateEditable, kStateSensitive, kStateShowing, kStateFocused})};
  editable.extents = {-1, -1, 10, 10};
  app_->set_object("/editable", editable);
  FakeObject password;
  password.role = "password text";
  password.text = "geheim";
  password.extents = {0, 0, -1, 5};
  app_->set_object("/password", password);
  FakeObject defunct;
  defunct.states = {bits({kStateDefunct})};
  app_->set_object("/defunct", defunct);
  FakeObject framed;
  framed.name = std::string(301, 'n');
  framed.window_extents = {2147483600, 20, 30, 40};
  framed.description = "Hilfe";
  framed.accessible_id = "ok-button";
  app_->set_object("/framed", framed);

  auto l = atspi_read_element(state_.ctx, app_->bus_name(), "/label", 0, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "Beschriftung aus dem Text");
  EXPECT_EQ(l->control_type_id, control_type_id_from_name("Text"));
  EXPECT_TRUE(l->rect_present);
  EXPECT_TRUE(l->enabled);
  EXPECT_FALSE(l->offscreen);
  const auto calls = app_->calls();
  const auto text_call = std::find_if(calls.begin(), calls.end(),
                                      [](const FakeCall& c) { return c.member == "GetText"; });
  ASSERT_NE(text_call, calls.end());
  EXPECT_EQ(text_call->args, "(0, 300)");

  app_->clear_calls();
  auto e = atspi_read_element(state_.ctx, app_->bus_name(), "/editable", 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "");
  EXPECT_EQ(e->control_type_id, control_type_id_from_name("Edit"));
  EXPECT_FALSE(e->rect_present);
  EXPECT_TRUE(e->focused);
  auto p = atspi_read_element(state_.ctx, app_->bus_name(), "/password", 0, 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->password);
  EXPECT_EQ(p->name, "");
  EXPECT_FALSE(p->rect_present);
  // States unavailable: disabled and offscreen.
  EXPECT_FALSE(p->enabled);
  EXPECT_TRUE(p->offscreen);
  EXPECT_EQ(calls_of("GetText"), 0U);

  EXPECT_EQ(atspi_read_element(state_.ctx, app_->bus_name(), "/defunct", 0, 0).error(),
            AtspiError::gone());

  // Window-relative extents are shifted by the window's origin, saturating.
  auto f = atspi_read_element(state_.ctx, app_->bus_name(), "/framed", 1, window_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rect, (ElementRect{2147483647, 70, 30, 40}));
  EXPECT_EQ(f->name, std::string(300, 'n') + "…");
  EXPECT_EQ(f->help_text, "Hilfe");
  EXPECT_EQ(f->automation_id, "ok-button");
  // An unreadable window: asked in window coordinates, not shifted.
  auto unshifted = atspi_read_element(state_.ctx, app_->bus_name(), "/framed", 1, 99);
  ASSERT_TRUE(unshifted);
  EXPECT_EQ(unshifted->rect, (ElementRect{2147483600, 20, 30, 40}));
}

TEST_F(AtspiCallTest, DerivedLabelWindowRootAndSearch) {
  // A window whose program has two frames: the one named like the title is taken.
  app_->set_gtk_application({"/frame1", "/frame2"});
  FakeObject frame1;
  frame1.role = "frame";
  frame1.name = "Erstes";
  frame1.extents = {100, 50, 800, 600};
  app_->set_object("/frame1", frame1);
  FakeObject frame2 = frame1;
  frame2.name = "Zweites";
  frame2.extents = {0, 0, 800, 600};
  frame2.children = {{"", "/button"}};
  app_->set_object("/frame2", frame2);
  FakeObject button;
  button.role = "push button";
  button.children = {{"", "/image"}, {"", "/ok"}};
  app_->set_object("/button", button);
  FakeObject image;
  image.role = "image";
  app_->set_object("/image", image);
  FakeObject ok;
  ok.role = "label";
  ok.name = "  OK \t";
  app_->set_object("/ok", ok);

  title_ = "Zweites";
  auto frame = atspi_window_root(state_.ctx, window_);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->path, "/frame2");
  EXPECT_EQ(frame->toolkit, "gtk");
  // At the origin while the window is not: read again relative to the window.
  EXPECT_EQ(frame->window_relative, 1U);
  EXPECT_EQ(frame->props.rect, (ElementRect{100, 50, 10, 10}));

  title_ = "";
  frame = atspi_window_root(state_.ctx, window_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->path, "/frame1");  // by rectangle
  EXPECT_EQ(frame->window_relative, 0U);
  // A GTK 4 program's frame is read relative to its window wherever it is.
  FakeObject app = app_->object("/app");
  app.toolkit = "GTK";
  app_->set_object("/app", app);
  frame = atspi_window_root(state_.ctx, window_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->window_relative, 1U);
  EXPECT_EQ(frame->window_id, window_);
  EXPECT_EQ(frame->props.rect, (ElementRect{100, 50, 10, 10}));
  // A toolkit that cannot be read is empty.
  app.misbehaviour["ToolkitName"] = FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed");
  app_->set_object("/app", app);
  EXPECT_EQ(atspi_window_root(state_.ctx, window_)->toolkit, "");
  window_rect_ = {5, 5, 5, 5};
  EXPECT_EQ(atspi_failure(atspi_window_root(state_.ctx, window_).error()),
            (AutomationFailure{"invalid", kNoAccessibilityText}));
  EXPECT_EQ(atspi_window_root(state_.ctx, std::uint64_t{1} << 32).error(),
            AtspiError::invalid(kNoAccessibilityText));

  auto found = atspi_find_first(state_.ctx, ElementFilter{.name = "ok"}, element("/frame2"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->path, "/ok");
  auto buttons = element_children(state_.ctx, element("/frame2"));
  ASSERT_TRUE(buttons);
  ASSERT_EQ(buttons->size(), 1U);
  EXPECT_EQ(element_derived_label(state_.ctx, buttons->front()), "OK");
  auto json = element_json_with_text(state_.ctx, buttons->front(), window_rect_);
  EXPECT_EQ(json["text"], "OK");
  // Past the deadline the search gives up.
  state_.ctx.bus.begin_command(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto late = atspi_find_first(state_.ctx, ElementFilter{.name = "ok"}, element("/frame2"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// The "ui_tree" of a window in list_processes: a program that offers no frame for it is
// "empty", one whose frame or child list cannot be read is "blocked", whatever the error.
TEST_F(AtspiCallTest, AWindowsTreeStatusTellsAnEmptyFrameFromOneThatFails) {
  title_ = "Haupt";
  app_->set_gtk_application({"/frame"});
  FakeObject frame;
  frame.role = "frame";
  frame.name = "Haupt";
  app_->set_object("/frame", frame);
  EXPECT_EQ(window_ui_tree_status(state_.ctx, window_).ui_tree, "empty");
  frame.children = {{"", "/button"}};
  app_->set_object("/frame", frame);
  app_->set_object("/button", FakeObject{});
  EXPECT_EQ(window_ui_tree_status(state_.ctx, window_).ui_tree, "available");
  title_ = "Anderes";
  window_rect_ = {5, 5, 5, 5};
  app_->set_gtk_application({"/frame", "/frame"});
  EXPECT_EQ(window_ui_tree_status(state_.ctx, window_).ui_tree, "empty");  // no frame of its own
  title_ = "Haupt";

  struct Case {
    const char* what;
    const char* path;
    const char* error;
  };
  for (const Case& c :
       {Case{"the child list fails", "/frame", "org.freedesktop.DBus.Error.Failed"},
        Case{"the child list is refused", "/frame", "org.freedesktop.DBus.Error.AccessDenied"},
        Case{"the frame list fails", "/app", "org.freedesktop.DBus.Error.Failed"},
        Case{"the frame list is gone", "/app", kUnknownObject}}) {
    SCOPED_TRACE(c.what);
    app_->set_gtk_application({"/frame"});
    app_->set_object("/frame", frame);
    FakeObject broken = app_->object(c.path);
    broken.misbehaviour["GetChildren"] = FakeMisbehaviour::error(c.error);
    app_->set_object(c.path, broken);
    const UiTreeStatus status = window_ui_tree_status(state_.ctx, window_);
    EXPECT_EQ(status.ui_tree, "blocked");
  }
}

// find_elements through the executor over a program that lists one button under two parents
// and describes another.
TEST_F(AtspiCallTest, FindElementsReportsAnObjectListedTwiceOnceAndSearchesHelpTexts) {
  app_->set_gtk_application({"/frame"});
  FakeObject frame;
  frame.role = "frame";
  frame.name = "Fenster";
  frame.extents = {100, 50, 800, 600};
  frame.children = {{"", "/left"}, {"", "/right"}};
  app_->set_object("/frame", frame);
  FakeObject left;
  left.role = "panel";
  left.children = {{"", "/shared"}};
  app_->set_object("/left", left);
  FakeObject right = left;
  right.children = {{"", "/shared"}, {"", "/described"}};
  app_->set_object("/right", right);
  FakeObject shared;
  shared.name = "Teilen";
  app_->set_object("/shared", shared);
  FakeObject described;
  described.name = "Knopf";
  described.description = "Speichert ALLES";
  app_->set_object("/described", described);
  title_ = "Fenster";

  auto bus = AtspiBus::connect(session_->address());
  ASSERT_TRUE(bus);
  AutomationExecutor executor(std::move(*bus));
  executor.state().ctx.windows = state_.ctx.windows;
  executor.state().ctx.proc_root = "/nonexistent";
  auto queue = std::make_shared<server::service::testing::RecordingSender>();
  const auto find = [&](ElementCriteria criteria, std::optional<std::string> text,
                        std::uint32_t max_results) {
    AutomationJob job;
    job.command = command::FindElements{window_, std::move(criteria), std::move(text), max_results};
    job.context.conn_id = 2;
    job.context.outgoing = queue;
    job.request_id = queue->size() + 1;
    job.timeout = std::chrono::seconds(30);
    job.started = std::chrono::steady_clock::now();
    executor.execute(std::move(job));
    const auto messages = queue->messages();
    return nlohmann::json::parse(messages.back()->ui_automation_response().payload);
  };
  const auto paths = [](const nlohmann::json& answer) {
    std::vector<std::string> names;
    for (const auto& e : answer["result"]["elements"]) names.push_back(e.value("name", ""));
    return names;
  };

  ElementCriteria push_buttons;
  push_buttons.class_name = "push button";
  const auto buttons = find(push_buttons, std::nullopt, 50);
  ASSERT_TRUE(buttons.value("ok", false)) << buttons.dump();
  EXPECT_EQ(paths(buttons), (std::vector<std::string>{"Teilen", "Knopf"}));
  EXPECT_TRUE(buttons["result"]["truncated"].is_null());
  // A second search names the same objects by the same ids.
  const auto again = find(push_buttons, std::nullopt, 50);
  EXPECT_EQ(again["result"]["elements"], buttons["result"]["elements"]);

  const auto by_help = find(ElementCriteria(), "speichert alles", 50);
  ASSERT_EQ(paths(by_help), (std::vector<std::string>{"Knopf"})) << by_help.dump();
  EXPECT_EQ(by_help["result"]["elements"][0]["help_text"], "Speichert ALLES");

  // The first result ends the search while the second panel still waits.
  const auto first = find(push_buttons, std::nullopt, 1);
  EXPECT_EQ(paths(first), (std::vector<std::string>{"Teilen"}));
  EXPECT_EQ(first["result"]["truncated"], "max_results");
}

TEST_F(AtspiCallTest, AFlutterProgramIsNeverAskedForExtentsAndNamesItsToolkit) {
  test_support::TempDir proc;
  std::filesystem::create_directories(proc.path() / std::to_string(getpid()));
  std::ofstream(proc.path() / std::to_string(getpid()) / "maps")
      << "7f00-7f10 r-xp 0 08:01 5 /opt/app/lib/libflutter_linux_gtk.so\n\xff\xfe\n";
  state_.ctx.proc_root = proc.path().string();
  FakeObject root;
  root.children = {{"", "/app"}};
  app_->set_object(kRegistryRootPath, root);
  FakeObject app;
  app.toolkit = "GTK";
  app.children = {{"", "/frame"}};
  app_->set_object("/app", app);
  FakeObject frame;
  frame.role = "frame";
  app_->set_object("/frame", frame);

  auto found = atspi_window_root(state_.ctx, window_);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->toolkit, "Flutter");
  EXPECT_FALSE(found->props.rect_present);
  EXPECT_EQ(calls_of("GetExtents"), 0U);
  EXPECT_TRUE(state_.ctx.flutter_cache.at(app_->bus_name()));
  // Remembered: the maps are not read again.
  std::filesystem::remove_all(proc.path() / std::to_string(getpid()));
  EXPECT_TRUE(atspi_is_flutter_app(state_.ctx, app_->bus_name()));
  EXPECT_EQ(state_.ctx.pid_cache.at(app_->bus_name()), static_cast<std::uint32_t>(getpid()));
  // A failed lookup is not remembered; its Flutter answer (false) is.
  EXPECT_EQ(atspi_connection_pid(state_.ctx, ":1.99999"), std::nullopt);
  EXPECT_FALSE(state_.ctx.pid_cache.contains(":1.99999"));
  EXPECT_FALSE(atspi_is_flutter_app(state_.ctx, ":1.99999"));
  EXPECT_FALSE(state_.ctx.flutter_cache.at(":1.99999"));
}

// Maps that fail to read (the program ended between the open and the read; a folder in their
// place fails the same way) say no Flutter, as maps that cannot be opened.
TEST_F(AtspiCallTest, MapsThatFailToReadSayNoFlutter) {
  test_support::TempDir proc;
  std::filesystem::create_directories(proc.path() / std::to_string(getpid()) / "maps");
  state_.ctx.proc_root = proc.path().string();
  EXPECT_FALSE(atspi_is_flutter_app(state_.ctx, app_->bus_name()));
  EXPECT_EQ(state_.ctx.pid_cache.at(app_->bus_name()), static_cast<std::uint32_t>(getpid()));
}

TEST_F(AtspiCallTest, ActionsOnScriptedObjects) {
  FakeObject refusing;
  refusing.actions = {"press"};
  refusing.do_action_answer = false;
  refusing.states = {bits({kStateExpandable, kStateExpanded})};
  refusing.misbehaviour["GrabFocus"] = FakeMisbehaviour::reply("(false,)");
  refusing.misbehaviour["ScrollTo"] = FakeMisbehaviour::reply("(false,)");
  app_->set_object("/refusing", refusing);
  FakeObject list;
  list.role = "list";
  list.select_child_answer = false;
  app_->set_object("/list", list);
  FakeObject item;
  item.role = "list item";
  item.parent = "/list";
  item.index_in_parent = 3;
  item.actions = {"", "Activate"};
  item.states_after_action = std::vector<std::uint32_t>{bits({kStateSelected})};
  item.misbehaviour["GetName"] = FakeMisbehaviour::error("org.freedesktop.DBus.Error.Failed");
  app_->set_object("/item", item);

  auto refused = perform_element_action(state_.ctx, element("/refusing"), 4,
                                        ElementActionKind::kInvoke, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(atspi_failure(refused.error(), 4).message,
            "AT-SPI2 meldet einen Fehler: Das Programm hat die Aktion abgelehnt.");
  // Already expanded: nothing is done.
  app_->clear_calls();
  auto expanded = perform_element_action(state_.ctx, element("/refusing"), 4,
                                         ElementActionKind::kExpand, std::nullopt);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->dump(), R"({"action":"expand","done":true,"element":"e4"})");
  EXPECT_EQ(calls_of("DoAction"), 0U);
  EXPECT_TRUE(perform_element_action(state_.ctx, element("/refusing"), 4,
                                     ElementActionKind::kScrollIntoView, std::nullopt));
  EXPECT_EQ(atspi_failure(perform_element_action(state_.ctx, element("/refusing"), 4,
                                                 ElementActionKind::kFocus, std::nullopt)
                              .error())
                .message,
            "AT-SPI2 meldet einen Fehler: Das Programm hat den Fokus abgelehnt.");
  auto no_value = perform_element_action(state_.ctx, element("/refusing"), 4,
                                         ElementActionKind::kSetValue, std::string("x"));
  EXPECT_EQ(atspi_failure(no_value.error()).code, "invalid");

  // Every GetName fails here, so the list has no entry; a scripted second name is used below.
  EXPECT_TRUE(atspi_action_names(state_.ctx, element("/item")).empty());
  item.misbehaviour.clear();
  app_->set_object("/item", item);
  // SelectChild answers false: the fall-back action "Activate" (its own index 1) is done.
  app_->clear_calls();
  auto selected = perform_element_action(state_.ctx, element("/item"), 9,
                                         ElementActionKind::kSelect, std::nullopt);
  ASSERT_TRUE(selected) << selected.error().text;
  EXPECT_EQ((*selected)["selected"], true);
  const auto calls = app_->calls();
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const FakeCall& c) {
    return c.member == "SelectChild" && c.path == "/list" && c.args == "(3,)";
  }));
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const FakeCall& c) {
    return c.member == "DoAction" && c.args == "(1,)";
  }));
}

TEST_F(AtspiCallTest, AnElementFoundGoneLosesItsIdAndTheNextUseNeverAsks) {
  app_->set_object("/button", FakeObject{});
  const std::string id = state_.registries.registry_register(5, element("/button"), window_);
  ASSERT_EQ(id, "e1");
  std::vector<std::string> log;
  std::vector<std::expected<nlohmann::json, AutomationFailure>> replies;
  ElementActionHooks hooks;
  hooks.log_action = [&](std::int32_t, const std::string& title, const std::string& label,
                         std::string_view action) {
    log.push_back(label + " " + std::string(action) + " in " + title);
    return std::uint64_t{42};
  };
  hooks.complete = [&](std::uint64_t seq, const std::optional<std::string>& message) {
    log.push_back(std::to_string(seq) + ":" + message.value_or("ok"));
  };
  hooks.reply = [&](const std::expected<nlohmann::json, AutomationFailure>& r) {
    replies.push_back(r);
  };
  title_ = "Fenster";
  FakeObject pressable;
  pressable.name = "Los";
  pressable.actions = {"click"};
  app_->set_object("/button", pressable);
  atspi_element_action(state_, hooks, 5, 1, ElementActionKind::kInvoke, std::nullopt);
  ASSERT_EQ(replies.size(), 1U);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->dump(), R"({"action":"invoke","done":true,"element":"e1"})");
  EXPECT_EQ(log, (std::vector<std::string>{"Button „Los“ invoke in Fenster", "42:ok"}));

  FakeObject vanished;
  vanished.misbehaviour["GetRoleName"] = FakeMisbehaviour::error(kUnknownObject);
  app_->set_object("/button", vanished);
  atspi_element_action(state_, hooks, 5, 1, ElementActionKind::kInvoke, std::nullopt);
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[1].error(), (AutomationFailure{"stale", stale_element_text(1)}));
  EXPECT_EQ(log.size(), 2U);  // a failed resolution writes no entry
  app_->clear_calls();
  atspi_element_action(state_, hooks, 5, 1, ElementActionKind::kInvoke, std::nullopt);
  EXPECT_EQ(replies[2].error().code, "stale");
  EXPECT_EQ(app_->call_count(), 0U);

  // Another read error leaves the id; a gone window makes it stale.
  FakeObject denied;
  denied.misbehaviour["GetRoleName"] =
      FakeMisbehaviour::error("org.freedesktop.DBus.Error.AccessDenied");
  app_->set_object("/other", denied);
  state_.registries.registry_register(5, element("/other"), window_);
  EXPECT_EQ(resolve_element(state_, 5, 2).error().code, "denied");
  EXPECT_EQ(resolve_element(state_, 5, 2).error().code, "denied");
  window_ = 1;
  EXPECT_EQ(resolve_element(state_, 5, 2).error(),
            (AutomationFailure{"stale", stale_element_text(2)}));
  EXPECT_EQ(state_.registries.registry_resolve(5, 2).error().code, "stale");
}

TEST(ElementReadingTest, ControlTypesAndRoles) {
  struct Case {
    std::string role;
    bool states;
    bool editable;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"push button", true, false, "Button"},
      {"Push Button", true, false, "Custom"},
      {"switch", true, false, "CheckBox"},
      {"option", true, false, "ListItem"},
      {"row", true, false, "DataItem"},
      {"header", true, false, "Header"},
      {"column header", true, false, "HeaderItem"},
      {"tab", true, false, "TabItem"},
      {"tab list", true, false, "Tab"},
      {"text", true, true, "Edit"},
      {"text", true, false, "Text"},
      {"text", false, true, "Text"},
      {"password text", true, false, "Edit"},
      {"menuitem", true, false, "Custom"},
      {"pane", true, false, "Custom"},
      {"table row", true, false, "Custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_type_for_role(c.role, c.states, c.editable), c.type) << c.role;
  }
  EXPECT_EQ(control_type_id_from_name("button"), 50000U);
  EXPECT_EQ(control_type_id_from_name("Unknown"), 50025U);
  EXPECT_EQ(control_type_id_from_name("AppBar"), 50040U);
  EXPECT_EQ(control_type_text(50041), "50041");
  EXPECT_EQ(truncate_text(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(truncate_text(std::string(300, 'a') + "äb"), std::string(300, 'a') + "…");
  EXPECT_EQ(truncate_text(std::string(299, 'a') + "ää"), std::string(299, 'a') + "ä…");
}

TEST(ElementReadingTest, JsonFilterLabelAndRuntimeId) {
  AccessibleElement e;
  e.bus_name = ":1.5";
  e.path = "/x";
  e.props.name = "Save As";
  e.props.automation_id = "OK";
  e.props.class_name = "push button";
  e.props.control_type_id = 50000;
  e.props.rect_present = true;
  e.props.rect = {110, 70, 30, 40};
  e.props.enabled = true;
  e.props.offscreen = false;
  EXPECT_EQ(element_runtime_id(e), (std::vector<std::int32_t>{892219706, 30767}));
  const ElementRect window{100, 50, 800, 600};
  EXPECT_EQ(
      element_to_json(e, window).dump(),
      R"({"automation_id":"OK","class_name":"push button","control_type":"Button","name":"Save As","rect":{"height":40,"width":30,"x":10,"y":20}})");
  e.props.rect.x = 2000;
  EXPECT_EQ(element_to_json(e, window)["offscreen"], true);
  e.props.rect.width = 0;
  e.props.enabled = false;
  auto zero = element_to_json(e, window);
  EXPECT_FALSE(zero.contains("offscreen"));
  EXPECT_EQ(zero["enabled"], false);
  EXPECT_EQ(element_label(e), "Button „Save As“");

  EXPECT_TRUE(element_matches_filter(e, ElementFilter{.name = "save"}));
  EXPECT_TRUE(element_matches_filter(e, ElementFilter{}));
  EXPECT_FALSE(element_matches_filter(e, ElementFilter{.automation_id = "ok"}));
  e.props.name = "ÄRGER";
  EXPECT_TRUE(element_matches_filter(e, ElementFilter{.name = "ärg"}));
  EXPECT_FALSE(element_matches_filter(e, ElementFilter{.name = "x", .control_type = 50000}));
  EXPECT_FALSE(element_matches_filter(e, ElementFilter{.control_type = 50001}));
}

TEST(ElementActionTest, NumbersNamesAndClickPoints) {
  EXPECT_EQ(parse_decimal_number("1e3"), 1000.0);
  EXPECT_EQ(parse_decimal_number("-.5"), -0.5);
  EXPECT_EQ(parse_decimal_number("+2."), 2.0);
  for (const char* refused : {" 5", "5 ", "", "e3", "1e", "inf", "nan", "0x10", "1e999", "--1"}) {
    EXPECT_FALSE(parse_decimal_number(refused)) << refused;
  }
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");

  const ActionList actions = {{1, "Click"}, {2, "PRESS"}, {4, "click "}};
  EXPECT_EQ(find_action_index(actions, {"press", "click"}), 2);
  EXPECT_EQ(find_action_index(actions, {"jump"}), std::nullopt);
  EXPECT_EQ(find_action_index({{0, "weird"}}, {"toggle"}), 0);
  EXPECT_EQ(element_action_from_name("Toggle"), std::nullopt);
  EXPECT_EQ(element_action_from_name("scroll_into_view"), ElementActionKind::kScrollIntoView);

  AccessibleElement e;
  e.props.rect_present = true;
  e.props.rect = {2147483600, 100, 101, 51};
  auto click = element_click_point(e, 9, ElementRect{100, 50, 10, 10});
  ASSERT_TRUE(click);
  EXPECT_EQ(click->x, 2147483647 - 100);
  EXPECT_EQ(click->y, 100 + 25 - 50);
  e.props.rect.width = 0;
  EXPECT_EQ(element_click_point(e, 9, ElementRect{}).error().message,
            "Das Element hat keine sichtbare Fläche zum Klicken.");
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
