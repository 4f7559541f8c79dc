#include "src/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "src/server/input_service/mouse_pos.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server {
namespace {

using namespace std::chrono_literals;
using service::CachedSubscriber;
using service::ServiceRecord;
using service::ServiceSubscriber;
using service::testing::RecordingSender;
using service::testing::subscriber_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

base::Result<void> quick(service::PlainServiceHandle, std::any&) { return {}; }

// Bodies that return at once, so that joining takes one short pause.
StandardServiceDeps quick_deps(std::string display_server) {
  StandardServiceDeps deps;
  deps.audio = quick;
  deps.display = quick;
  deps.clipboard = quick;
  deps.display_server = [display_server] { return display_server; };
  return deps;
}

void join_all(Server& server) {
  std::vector<std::thread> joins;
  for (auto& [name, service] : server.services) {
    joins.emplace_back([s = service] { s->join(); });
  }
  for (auto& t : joins) t.join();
}

// Whether the service holds the connection as a newcomer still waiting for its snapshot.
bool is_pending(const std::shared_ptr<service::Service>& service, std::int32_t id) {
  if (auto* plain = dynamic_cast<ServiceRecord<ServiceSubscriber>*>(service.get())) {
    return plain->has_pending() && !plain->has_established() && plain->is_subscribed(id);
  }
  auto& cached = dynamic_cast<ServiceRecord<CachedSubscriber>&>(*service);
  return cached.has_pending() && !cached.has_established() && cached.is_subscribed(id);
}

TEST(ServerTest, StandardServicesWithoutWindowFocusOnWaylandAndNewcomersWhereSnapshotsAreTaken) {
  struct Case {
    std::string display_server;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {"audio",        "display",   "clipboard",
                                        "mouse_cursor", "mouse_pos", "window_focus"};
  for (const Case& c :
       {Case{"x11", all}, Case{"wayland", {all.begin(), all.end() - 1}}, Case{"", all}}) {
    SCOPED_TRACE(c.display_server);
    ServerPtr server = server_new(quick_deps(c.display_server));
    std::vector<std::string> names;
    for (auto& [name, service] : server->services) {
      names.push_back(name);
      EXPECT_EQ(service->name(), name);
      service->subscribe(subscriber_of(42, std::make_shared<RecordingSender>()));
      EXPECT_TRUE(service->is_subscribed(42));
      const bool snapshots = name == "audio" || name == "display" || name == "mouse_cursor";
      EXPECT_EQ(is_pending(service, 42), snapshots) << name;
    }
    EXPECT_THAT(names, UnorderedElementsAreArray(c.names));
    EXPECT_THAT(server->connections, IsEmpty());
    EXPECT_GE(server->id_count, 1);
    EXPECT_LE(server->id_count, 1999);
    join_all(*server);
    for (auto& [name, service] : server->services) EXPECT_FALSE(service->is_ready()) << name;
  }
}

TEST(ServerTest, IdCountsStayInRangeAndWrapPastTheLargestId) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {kMin, 1000 - 648}, {-1999, 1},   {-1, 999},   {0, 1000},
      {999, 1999},        {1000, 1000}, {kMax, 1647}};
  for (auto [random, expected] : cases) EXPECT_EQ(initial_id_count(random), expected) << random;

  Server server;
  server.id_count = kMax - 1;
  EXPECT_EQ(next_connection_id(server), kMax);
  EXPECT_EQ(next_connection_id(server), 1);
  EXPECT_EQ(next_connection_id(server), 2);
}

TEST(ServerTest, AddServiceReplacesTheServiceOfTheSameName) {
  Server server;
  auto first = service::PlainServiceHandle::create("audio", true);
  auto second = service::PlainServiceHandle::create("audio", false);
  add_service(server, first.service());
  add_service(server, second.service());
  ASSERT_EQ(server.services.size(), 1u);
  EXPECT_EQ(server.services.at("audio"), second.service());
}

struct MousePosFixture {
  base::FakeClock clock;
  service::CursorPositionRecord cursor;
  service::PeerInputRecord peer_input;
  input_service::MousePosSources sources{&cursor, &peer_input, &clock};
  service::PlainServiceHandle service = service::PlainServiceHandle::create("mouse_pos", false);
  std::shared_ptr<RecordingSender> one = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingSender> two = std::make_shared<RecordingSender>();
  input_service::MousePosState state;

  MousePosFixture() {
    service.record().subscribe(subscriber_of(1, one));
    service.record().subscribe(subscriber_of(2, two));
  }
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock.wall_now().time_since_epoch())
        .count();
  }
  void pass() { ASSERT_TRUE(input_service::mouse_pos_pass(service, state, sources).has_value()); }
};

std::vector<std::pair<int, int>> positions(const RecordingSender& sender) {
  std::vector<std::pair<int, int>> out;
  for (const auto& m : sender.messages()) {
    out.emplace_back(m->cursor_position().x, m->cursor_position().y);
  }
  return out;
}

TEST(MousePosTest, ChangesGoToEveryoneButTheRecentInputsConnection) {
  MousePosFixture f;
  constexpr auto kUnknown = service::kUnknownCoordinate;

  f.pass();  // nothing known yet
  f.cursor.set(5, kUnknown, {});
  f.pass();  // half a position is no position
  EXPECT_FALSE(f.state.last.known());
  f.cursor.set(5, 5, {});
  f.pass();  // the first known position is remembered, not sent
  f.pass();  // unchanged
  EXPECT_THAT(positions(*f.one), IsEmpty());

  f.peer_input.set(f.now_ms() - 299, 1);
  f.cursor.set(6, 5, {});
  f.pass();
  f.peer_input.set(f.now_ms() - 300, 1);
  f.cursor.set(6, 7, {});
  f.pass();
  f.cursor.set(kUnknown, kUnknown, {});
  f.pass();
  EXPECT_EQ(f.state.last.x, 6);

  EXPECT_THAT(positions(*f.one), ElementsAre(std::pair{6, 7}));
  EXPECT_THAT(positions(*f.two), ElementsAre(std::pair{6, 5}, std::pair{6, 7}));
}

TEST(MousePosTest, ServersMousePosSubscriberIsServedAtOnce) {
  base::FakeClock clock;
  service::CursorPositionRecord cursor;
  service::PeerInputRecord peer_input;
  StandardServiceDeps deps = quick_deps("wayland");
  deps.cursor_position = &cursor;
  deps.peer_input = &peer_input;
  deps.clock = &clock;
  ServerPtr server = server_new(deps);
  auto sender = std::make_shared<RecordingSender>();
  server->services.at("mouse_pos")->subscribe(subscriber_of(9, sender));
  // The body runs every 33 ms; moving to and fro until something arrives shows both that the
  // subscriber is established without a snapshot and that changes reach it.
  for (int i = 0; i < 200 && sender->size() == 0; ++i) {
    cursor.set(100 + i % 2, 50, {});
    std::this_thread::sleep_for(25ms);
  }
  join_all(*server);
  ASSERT_GT(sender->size(), 0u);
  const auto& first = sender->messages().front()->cursor_position();
  EXPECT_EQ(first.y, 50);
  EXPECT_TRUE(first.x == 100 || first.x == 101);
}

}  // namespace
}  // namespace libquorvane::server
