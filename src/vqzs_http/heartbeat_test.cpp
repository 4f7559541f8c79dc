#include "src/vqzs_http/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/timeout.h"

namespace libquorvane::vqzs_http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run_for(std::chrono::seconds(10));
  return future.get();
}

struct AnswerCase {
  std::string body;
  bool ok;
  std::optional<ConnectionIds> disconnect;
};

TEST(HeartbeatAnswer, ReadsTheCloseListAndRefusesWhatIsNotOne) {
  const std::vector<AnswerCase> cases = {
      {R"({})", true, std::nullopt},
      {R"({"disconnect":null,"modified_at":5})", true, std::nullopt},
      {R"({"disconnect":[]})", true, ConnectionIds{}},
      {R"({"disconnect":[1,-2,2147483647,-2147483648]})", true,
       ConnectionIds{1, -2, 2147483647, -2147483648}},
      {R"({"disconnect":[2147483648]})", false, std::nullopt},
      {R"({"disconnect":[-2147483649]})", false, std::nullopt},
      {R"({"disconnect":[18446744073709551615]})", false, std::nullopt},
      {R"({"disconnect":[1.5]})", false, std::nullopt},
      {R"({"disconnect":["3"]})", false, std::nullopt},
      {R"({"disconnect":3})", false, std::nullopt},
      {R"([1,2])", false, std::nullopt},
      {"", false, std::nullopt},
      {"not json", false, std::nullopt},
      {"{\"disconnect\":[1]", false, std::nullopt},
      // Bytes that are not UTF-8 inside a string.
      {"{\"x\":\"\xff\xfe\"}", false, std::nullopt},
      {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false, std::nullopt},
      {"{\"a\":" + std::string(kMaxAnswerBytes, ' ') + "1}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto answer = parse_heartbeat_answer(c.body);
    ASSERT_EQ(answer.has_value(), c.ok) << (answer ? "" : answer.error().message());
    if (c.ok) {
      EXPECT_EQ(answer->disconnect, c.disconnect);
    }
  }
}

TEST(HeartbeatAnswer, ANestedObjectWithinTheLimitIsRead) {
  std::string body = R"({"disconnect":[7],"extra":)";
  for (int i = 0; i < kMaxAnswerDepth - 2; ++i) body += "[";
  for (int i = 0; i < kMaxAnswerDepth - 2; ++i) body += "]";
  body += "}";
  auto answer = parse_heartbeat_answer(body);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_THAT(*answer->disconnect, ElementsAre(7));
}

TEST(HeartbeatBody, CarriesIdentityAndConnectionsEvenWithBytesThatAreNotUtf8) {
  HeartbeatRequest request{"12345\xff", "dXVpZA==", "1.2.3", {3, 9}};
  auto body = nlohmann::json::parse(heartbeat_body(request));
  EXPECT_EQ(body["id"], "12345\xEF\xBF\xBD");
  EXPECT_EQ(body["uuid"], "dXVpZA==");
  EXPECT_EQ(body["ver"], "1.2.3");
  EXPECT_EQ(body["conns"], nlohmann::json::array({3, 9}));
}

TEST(ApiEvents, EveryLiveSubscriberGetsTheListAndDroppedOnesAreForgotten) {
  asio::io_context ctx;
  ApiEvents events;
  auto first = events.subscribe(ctx.get_executor());
  auto second = events.subscribe(ctx.get_executor());
  { auto gone = events.subscribe(ctx.get_executor()); }
  EXPECT_EQ(events.publish({4, 5}), 2u);
  second.reset();
  EXPECT_EQ(events.publish({6}), 1u);

  std::vector<ConnectionIds> got;
  while (first->ready()) {
    first->try_receive([&](boost::system::error_code, ConnectionIds ids) { got.push_back(ids); });
  }
  EXPECT_THAT(got, ElementsAre(ConnectionIds{4, 5}, ConnectionIds{6}));
}

TEST(ApiEvents, AFullSubscriberLosesListsButOthersStillGetThem) {
  asio::io_context ctx;
  ApiEvents events;
  auto slow = events.subscribe(ctx.get_executor());
  for (std::size_t i = 0; i < kCloseListQueue; ++i) events.publish({1});
  auto fresh = events.subscribe(ctx.get_executor());
  EXPECT_EQ(events.publish({2}), 1u);
  EXPECT_TRUE(fresh->ready());
}

TEST(ApiEvents, PublishingFromManyThreadsWhileSubscribersComeAndGo) {
  asio::io_context ctx;
  ApiEvents events;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&events, &ctx, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          auto sub = events.subscribe(ctx.get_executor());
          events.publish({i});
        } else {
          events.publish({t});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto last = events.subscribe(ctx.get_executor());
  EXPECT_EQ(events.publish({1}), 1u);
}

class ScriptedSource : public HeartbeatSource {
 public:
  std::string api;
  std::vector<base::Result<std::string>> replies;
  std::vector<std::pair<std::string, std::string>> posts;
  ConnectionIds conns;

  std::string api_server() override { return api; }
  HeartbeatRequest identity() override { return {"111", "dQ==", "1.0.0", {}}; }
  ConnectionIds live_connections() override { return conns; }
  asio::awaitable<base::Result<std::string>> post(std::string url, std::string body) override {
    posts.emplace_back(url, body);
    if (replies.empty()) co_return base::make_error("no reply scripted");
    auto reply = replies.front();
    replies.erase(replies.begin());
    co_return reply;
  }
};

TEST(Heartbeat, AnAnsweredHeartbeatSetsTheSnapshotFlagAndPublishesTheCloseList) {
  asio::io_context ctx;
  ApiSync sync;
  auto sub = sync.events().subscribe(ctx.get_executor());
  ScriptedSource source;
  source.api = "http://127.0.0.1:21114";
  source.conns = {1001, 1002};
  source.replies = {std::string(R"({"disconnect":[1002]})"), base::make_error("connection refused"),
                    std::string("garbage"), std::string("{}")};

  sync.set_snapshot(false);
  EXPECT_TRUE(run(heartbeat_once(source, sync)));
  EXPECT_TRUE(sync.snapshot());
  ASSERT_EQ(source.posts.size(), 1u);
  EXPECT_EQ(source.posts[0].first, "http://127.0.0.1:21114/api/heartbeat");
  EXPECT_EQ(nlohmann::json::parse(source.posts[0].second)["conns"],
            nlohmann::json::array({1001, 1002}));
  ASSERT_TRUE(sub->ready());
  sub->try_receive(
      [](boost::system::error_code, ConnectionIds ids) { EXPECT_THAT(ids, ElementsAre(1002)); });

  auto failed = run(heartbeat_once(source, sync));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("connection refused"));
  EXPECT_FALSE(sync.snapshot());

  EXPECT_FALSE(run(heartbeat_once(source, sync)));
  EXPECT_FALSE(sync.snapshot());

  EXPECT_TRUE(run(heartbeat_once(source, sync)));
  EXPECT_TRUE(sync.snapshot());
  EXPECT_FALSE(sub->ready());
  EXPECT_FALSE(record_upload_enabled());
}

TEST(Heartbeat, TheLoopStaysIdleWithoutAnApiServerAndStartsOnceOneIsSet) {
  ScriptedSource source;
  ApiSync sync;
  std::atomic<bool> stop{false};
  sync.set_snapshot(true);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await vqz_common::runtime::sleep_secs(0.1f);
        EXPECT_TRUE(source.posts.empty());
        EXPECT_FALSE(sync.snapshot());
        source.api = "http://api.test";
        source.replies = {std::string("{}"), std::string("{}")};
        // However slowly the machine runs, two periods' heartbeats come within the limit.
        for (int i = 0; i < 400 && source.posts.size() < 2; ++i) {
          co_await vqz_common::runtime::sleep_secs(0.01f);
        }
        stop = true;
      },
      asio::detached);
  asio::co_spawn(ctx, heartbeat_sync_loop(source, sync, {.period{20ms}, .idle_check{10ms}}, &stop),
                 asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_GE(source.posts.size(), 2u);
}

}  // namespace
}  // namespace libquorvane::vqzs_http
