// Window automation's reads over the real accessibility stack (Xvfb, openbox, a private session
// bus, the AT-SPI bus launcher) and our GTK3 program showing 1,000 widgets: `get_tree` (depth
// 10, 2,000 elements) and `find_elements` through the road and its worker, each beside a bare
// walk making the same GDBus calls on a connection of its own, and libatspi's walk of the same
// tree reported beside. Ratios are medians (and the lowest) of the paired repetitions.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/gtk3_stack_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/server/service/service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace ua = libquorvane::internal_relay::ui_automation;
using Json = nlohmann::json;

constexpr int kWidgets = 1000;
constexpr int kDepth = 10;
constexpr int kMaxElements = 2000;
// A name ten buttons of the program share.
constexpr std::string_view kSearched = "Knopf 7";

struct Road;
class BareWalk;

// What main sets up before the benchmarks run and ends after them.
struct Shared {
  ua::testing::Gtk3Stack* stack = nullptr;
  std::uint64_t window = 0;
  std::uint32_t app_pid = 0;
  Road* road = nullptr;
  BareWalk* bare = nullptr;
};
Shared shared;

// The connection's queue: wakes the bench at each answer.
class AnswerQueue final : public libquorvane::server::service::MessageSender {
 public:
  bool try_send(libquorvane::server::service::QueuedMessage item) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(item.message));
    changed_.notify_all();
    return true;
  }
  // The next answer's payload; "" after a minute without one.
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !answers_.empty(); }))
      return {};
    auto message = std::move(answers_.front());
    answers_.pop_front();
    return std::string(message->ui_automation_response().payload);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<libquorvane::server::service::MessagePtr> answers_;
};

// The road with its worker, reading the stack's accessibility bus.
struct Road {
  std::unique_ptr<ua::AutomationRoad> road;
  std::shared_ptr<AnswerQueue> queue = std::make_shared<AnswerQueue>();
  libquorvane::server::interfaces::AutomationContext context;
  std::uint64_t next_id = 0;

  Road() {
    ua::RoadOptions options;
    options.make_executor = []() -> std::unique_ptr<ua::CommandExecutor> {
      auto bus = ua::AtspiBus::connect(shared.stack->a11y_address);
      if (!bus) return nullptr;
      return std::make_unique<ua::AutomationExecutor>(std::move(*bus));
    };
    road = std::make_unique<ua::AutomationRoad>(std::move(options));
    context.conn_id = 1;
    context.outgoing = queue;
    context.remote_control = true;
    context.input_allowed = true;
  }

  Json run(const Json& command) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id;
    request.timeout_ms = 60'000;
    request.payload = command.dump();
    road->handle_request(request, context);
    const std::string answer = queue->next();
    return answer.empty() ? Json() : Json::parse(answer, nullptr, false);
  }
};

std::string window_text() { return "w" + std::to_string(shared.window); }

Json tree_command() {
  return {{"version", 1},
          {"cmd", "get_tree"},
          {"target", window_text()},
          {"depth", kDepth},
          {"max_elements", kMaxElements}};
}
Json find_command() {
  return {{"version", 1},
          {"cmd", "find_elements"},
          {"window", window_text()},
          {"name", std::string(kSearched)},
          {"max_results", kMaxElements}};
}

// The walk without the worker: the calls our reading makes, one after another on a connection
// of its own, with nothing kept but what the next call needs.
class BareWalk {
 public:
  BareWalk() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        shared.stack->a11y_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~BareWalk() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  std::size_t calls() const { return calls_; }

  struct Ref {
    std::string bus_name;
    std::string path;
  };

  // The frame as the window's root: the registry's applications, the one of the program's
  // process (its id asked once, as the worker caches it), its frames read, the toolkit's name.
  std::optional<Ref> frame() {
    auto apps = children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
    for (const Ref& app : apps) {
      if (app_.bus_name.empty() && pid_of(app.bus_name) == shared.app_pid) app_ = app;
      if (app.bus_name != app_.bus_name) continue;
      std::optional<Ref> found;
      for (const Ref& f : children(app)) {
        read(f);
        if (!found) found = f;
      }
      GVariant* toolkit = call(app, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"));
      if (toolkit != nullptr) g_variant_unref(toolkit);
      return found;
    }
    return std::nullopt;
  }

  // get_tree: breadth-first to `depth`, every child read, the child count of nodes below it.
  std::size_t tree(const Ref& root, int depth) {
    struct Node {
      Ref ref;
      int depth;
    };
    std::vector<Node> nodes{{root, 0}};
    std::vector<bool> expanded{false};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].depth >= depth) continue;
      expanded[i] = true;
      for (Ref& c : children(nodes[i].ref)) {
        if (nodes.size() > static_cast<std::size_t>(kMaxElements)) return nodes.size();
        read(c);
        nodes.push_back({std::move(c), nodes[i].depth + 1});
        expanded.push_back(false);
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (!expanded[i]) child_count(nodes[i].ref);
    return nodes.size();
  }

  // find_elements: breadth-first over everything, every child read; each match's child count.
  std::size_t find(const Ref& root, std::string_view name) {
    std::deque<Ref> queue{root};
    std::vector<Ref> found;
    while (!queue.empty()) {
      const Ref at = std::move(queue.front());
      queue.pop_front();
      for (Ref& c : children(at)) {
        if (read(c) == name) found.push_back(c);
        queue.push_back(std::move(c));
      }
    }
    for (const Ref& r : found) child_count(r);
    return found.size();
  }

 private:
  GVariant* call(const Ref& object, const char* interface, const char* member, GVariant* params,
                 const char* reply_type = nullptr) {
    ++calls_;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, object.bus_name.c_str(), object.path.c_str(), interface, member, params,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, &error);
    g_clear_error(&error);
    return reply;
  }
  std::string string_property(const Ref& object, const char* property) {
    GVariant* reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.atspi.Accessible", property), "(v)");
    std::string text;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    return text;
  }
  std::vector<Ref> children(const Ref& object) {
    std::vector<Ref> out;
    GVariant* reply = call(object, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
      if (std::string_view(path) != ua::kNullPath) out.push_back({name, path});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }
  // The object's name: role, states, name (an unnamed label's text), extents, id, description.
  std::string read(const Ref& object) {
    std::string role;
    if (GVariant* reply =
            call(object, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)")) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      role = text;
      g_variant_unref(reply);
    }
    if (GVariant* reply = call(object, "org.a11y.atspi.Accessible", "GetState", nullptr))
      g_variant_unref(reply);
    std::string name = string_property(object, "Name");
    if (name.empty() && (role == "label" || role == "text")) {
      if (GVariant* reply = call(object, "org.a11y.atspi.Text", "GetText",
                                 g_variant_new("(ii)", 0, 1024), "(s)")) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        name = text;
        g_variant_unref(reply);
      }
    }
    if (GVariant* reply = call(object, "org.a11y.atspi.Component", "GetExtents",
                               g_variant_new("(u)", 0u), "((iiii))"))
      g_variant_unref(reply);
    string_property(object, "AccessibleId");
    string_property(object, "Description");
    return name;
  }
  void child_count(const Ref& object) {
    GVariant* reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), "(v)");
    if (reply != nullptr) g_variant_unref(reply);
  }
  std::uint32_t pid_of(const std::string& name) {
    GError* error = nullptr;
    ++calls_;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_clear_error(&error);
    std::uint32_t pid = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
    }
    return pid;
  }

  GDBusConnection* bus_ = nullptr;
  Ref app_;
  std::size_t calls_ = 0;
};

// libatspi's reading of the same objects: role, states, name, extents, id and description of
// every object, breadth-first from the program's frame.
std::size_t libatspi_walk(std::string_view searched, int depth) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* frame = nullptr;
  for (gint i = 0; i < atspi_accessible_get_child_count(desktop, nullptr) && !frame; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app != nullptr && atspi_accessible_get_process_id(app, nullptr) == shared.app_pid)
      frame = atspi_accessible_get_child_at_index(app, 0, nullptr);
    if (app != nullptr) g_object_unref(app);
  }
  g_object_unref(desktop);
  if (frame == nullptr) return 0;
  struct Node {
    AtspiAccessible* a;
    int depth;
  };
  std::vector<Node> queue{{frame, 0}};
  std::size_t matches = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    AtspiAccessible* a = queue[i].a;
    g_free(atspi_accessible_get_role_name(a, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) g_object_unref(states);
    gchar* name = atspi_accessible_get_name(a, nullptr);
    if (name != nullptr && searched == name) ++matches;
    g_free(name);
    if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
      g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr));
      g_object_unref(component);
    }
    g_free(atspi_accessible_get_accessible_id(a, nullptr));
    g_free(atspi_accessible_get_description(a, nullptr));
    if (queue[i].depth >= depth) continue;
    for (gint k = 0; k < atspi_accessible_get_child_count(a, nullptr); ++k) {
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, k, nullptr))
        queue.push_back({c, queue[i].depth + 1});
    }
  }
  for (const Node& n : queue) g_object_unref(n.a);
  return searched.empty() ? queue.size() : matches;
}

void BM_WorkerGetTree(benchmark::State& state) {
  Road& road = *shared.road;
  std::size_t elements = 0;
  for (auto _ : state) {
    const Json answer = road.run(tree_command());
    if (!answer.value("ok", false) || !answer["result"]["truncated"].is_null()) {
      state.SkipWithError("get_tree failed");
      return;
    }
    elements = answer.dump().size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["answer_bytes"] = static_cast<double>(elements);
}

void BM_BareGetTree(benchmark::State& state) {
  BareWalk& bare = *shared.bare;
  std::size_t nodes = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    const std::size_t before = bare.calls();
    auto frame = bare.frame();
    if (!frame) {
      state.SkipWithError("no frame");
      return;
    }
    nodes = bare.tree(*frame, kDepth);
    calls = bare.calls() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["calls"] = static_cast<double>(calls);
}

void BM_WorkerFindElements(benchmark::State& state) {
  Road& road = *shared.road;
  for (auto _ : state) {
    const Json answer = road.run(find_command());
    if (!answer.value("ok", false) || answer["result"]["elements"].size() != 10) {
      state.SkipWithError("find_elements failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BareFindElements(benchmark::State& state) {
  BareWalk& bare = *shared.bare;
  std::size_t calls = 0;
  for (auto _ : state) {
    const std::size_t before = bare.calls();
    auto frame = bare.frame();
    if (!frame || bare.find(*frame, kSearched) != 10) {
      state.SkipWithError("bare search failed");
      return;
    }
    calls = bare.calls() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["calls"] = static_cast<double>(calls);
}

void BM_LibatspiGetTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(libatspi_walk({}, kDepth));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_LibatspiFindElements(benchmark::State& state) {
  for (auto _ : state) {
    if (libatspi_walk(kSearched, 1000) != 10) {
      state.SkipWithError("libatspi search failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_WorkerGetTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGetTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibatspiGetTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerFindElements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFindElements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibatspiFindElements)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + " on " +
         std::to_string(std::thread::hardware_concurrency()) + " cores";
}

}  // namespace

int main(int argc, char** argv) {
  // Ten paired repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  bool given = false;
  for (char* arg : args) given |= std::string_view(arg).starts_with("--benchmark_repetitions");
  if (!given) args.push_back(repetitions.data());
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  bench::InterleavedArgs interleaved(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ua::testing::Gtk3Stack stack;
  stack.widgets = kWidgets;
  if (const std::string failed = stack.start(); !failed.empty()) {
    std::printf("no accessibility stack: %s\n", failed.c_str());
    return 1;
  }
  // The X11 side and libatspi take the display and the bus from the environment.
  std::map<std::string, std::string> env = stack.x->env();
  env["AT_SPI_BUS_ADDRESS"] = stack.a11y_address;
  test_support::ScopedEnv scoped(env);
  Json state;
  if (!test_support::wait_until(
          [&] {
            state = stack.app_state();
            return state.is_object() && state.contains("xid");
          },
          std::chrono::minutes(1), std::chrono::milliseconds(100))) {
    std::printf("the program did not show its window\n");
    return 1;
  }
  shared.stack = &stack;
  shared.window = state["xid"].get<std::uint64_t>();
  shared.app_pid = state["pid"].get<std::uint32_t>();
  Road road;
  BareWalk bare;
  // The program is on the bus once its whole tree reads.
  if (!bare.ok() || !test_support::wait_until(
                        [&] {
                          const Json answer = road.run(tree_command());
                          return answer.value("ok", false) &&
                                 answer["result"]["truncated"].is_null();
                        },
                        std::chrono::minutes(1), std::chrono::milliseconds(100))) {
    std::printf("the program's tree did not come up\n");
    return 1;
  }
  shared.road = &road;
  shared.bare = &bare;
  if (atspi_init() != 0) {
    std::printf("libatspi did not start\n");
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("%d widgets, get_tree depth %d / %d elements, find_elements \"%s\" (load %s):\n",
              kWidgets, kDepth, kMaxElements, std::string(kSearched).c_str(), load().c_str());
  reporter.print_time_ratio("worker get_tree / bare walk (goal <= 1.25)",
                            "BM_BareGetTree/real_time", "BM_WorkerGetTree/real_time");
  reporter.print_time_ratio("worker find_elements / bare walk (goal <= 1.25)",
                            "BM_BareFindElements/real_time", "BM_WorkerFindElements/real_time");
  reporter.print_time_ratio("libatspi get_tree walk / bare walk", "BM_BareGetTree/real_time",
                            "BM_LibatspiGetTree/real_time");
  reporter.print_time_ratio("libatspi find walk / bare walk", "BM_BareFindElements/real_time",
                            "BM_LibatspiFindElements/real_time");
  shared = Shared{};
  benchmark::Shutdown();
  return 0;
}
