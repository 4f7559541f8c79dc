// ctest-label: unit
#include "src/server/connection/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/common/api_server.h"
#include "src/server/connection/audit_http_test_support.h"
#include "src/server/connection/fake_time_source.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::connection {
namespace {

namespace cfg = vqz_common::config;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::ScriptedHttpServer;
using vqz_common::log::LogCapture;

ScriptedAnswer no_answer() {
  ScriptedAnswer answer;
  answer.drop = true;
  return answer;
}
ScriptedAnswer answered_after(std::chrono::milliseconds delay) {
  ScriptedAnswer answer;
  answer.delay = delay;
  return answer;
}
ScriptedAnswer unavailable_for(std::chrono::seconds takes) {
  ScriptedAnswer answer;
  answer.status = 503;
  answer.takes = takes;
  return answer;
}

// A runtime on a thread of its own for the detached posting tasks.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs `task` on a runtime of its own and lets virtual time jump to each wait's end.
template <class T>
T run(FakeTimeSource& time, asio::awaitable<T> task) {
  Runtime runtime;
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  while (future.wait_for(1ms) != std::future_status::ready) {
    auto next = time.next_deadline();
    if (next != TimeSource::time_point::max() && next > time.now()) time.advance(next - time.now());
  }
  return future.get();
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Seconds since the first request, on the server's virtual clock.
std::vector<long> arrival_seconds(const std::vector<RecordedRequest>& requests) {
  std::vector<long> seconds;
  for (const auto& r : requests) {
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(r.at - requests[0].at).count());
  }
  return seconds;
}

class AuditTest : public cfg::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // No tunnel through a rendezvous server: every attempt is one plain request.
    option("allow-websocket", "Y");
    option("api-server", server_.base_url());
    LogCapture::get().take();
    LogCapture::get().clear();
  }

  static void option(const std::string& key, const std::string& value) {
    cfg::override_settings().insert(key, value);
  }

  std::string url(std::string_view kind) const {
    return server_.base_url() + "/api/audit/" + std::string(kind);
  }

  FakeTimeSource clock_;
  ScriptedHttpServer server_{&clock_};
};

TEST_F(AuditTest, AddressIsTheApiServerPlusTheKindUnlessThereIsNoneOrItIsPublic) {
  const std::string domain = common::public_server_domain();
  ASSERT_FALSE(domain.empty());
  struct Case {
    std::string api, custom;
    std::string_view kind;
    std::string expected;
  } cases[] = {
      {"http://10.0.0.1:21114", "", kAuditConn, "http://10.0.0.1:21114/api/audit/conn"},
      {"https://audit.example.org/", "", kAuditFile, "https://audit.example.org/api/audit/file"},
      // The API two ports below the rendezvous server's.
      {"", "rs.example.org", kAuditAlarm, "http://rs.example.org:21114/api/audit/alarm"},
      {"", "rs.example.org:30000", kAuditConn, "http://rs.example.org:29998/api/audit/conn"},
      {"https://" + domain, "", kAuditConn, ""},
      {"https://api." + domain + ":443", "", kAuditConn, ""},
      {"api." + domain, "", kAuditAlarm, ""},
      {"", "rs." + domain, kAuditConn, ""},
      // A look-alike host is not the public domain.
      {"https://not" + domain, "", kAuditConn, "https://not" + domain + "/api/audit/conn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_url(c.api, c.custom, c.kind), c.expected) << c.api << " | " << c.custom;
  }
  // Neither option set: the built-in public servers, so nothing.
  EXPECT_EQ(audit_url("", "", kAuditConn), "");
}

TEST(AuditJudge, OutcomeOfOneAttempt) {
  struct Case {
    std::uint16_t status;
    std::string body;
    AuditVerdict expected;
  } cases[] = {
      {200, "", {true, "", false}},
      {204, " \r\n\t ", {true, "", false}},
      {299, "\n", {true, "", false}},
      // White space beyond ASCII: no-break and ideographic spaces, a line separator.
      {200, "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8 ", {true, "", false}},
      {200,
       "\xC2\xA0{\"error\":\"x\"}\xE3\x80\x80",
       {false, "unexpected response body: \xC2\xA0{\"error\":\"x\"}\xE3\x80\x80", true}},
      {200, R"({"error":"quota"})", {false, "server error: quota", true}},
      {201, R"( {"ok":1, "error":"late"} )", {false, "server error: late", true}},
      // The last member of a name counts, as in the object the body reads as.
      {200, R"({"error":"a","error":"b"})", {false, "server error: b", true}},
      {200,
       R"({"error":"a","error":2})",
       {false, R"(unexpected response body: {"error":"a","error":2})", true}},
      {200, R"({"error":1})", {false, R"(unexpected response body: {"error":1})", true}},
      {200,
       R"({"a":{"error":"x"}})",
       {false, R"(unexpected response body: {"a":{"error":"x"}})", true}},
      {200, R"(["error","x"])", {false, R"(unexpected response body: ["error","x"])", true}},
      {200,
       R"({"error":"x"} tail)",
       {false, R"(unexpected response body: {"error":"x"} tail)", true}},
      {200, "ok", {false, "unexpected response body: ok", true}},
      {404, "no such endpoint", {false, "status 404: no such endpoint", false}},
      {400, R"({"error":"x"})", {false, R"(status 400: {"error":"x"})", false}},
      {300, "", {false, "status 300: ", false}},
      {199, "", {false, "status 199: ", false}},
      {407, "", {false, "status 407: ", false}},
      {408, "slow", {false, "status 408: slow", true}},
      {429, "", {false, "status 429: ", true}},
      {500, "boom", {false, "status 500: boom", true}},
      {503, "", {false, "status 503: ", true}},
      {599, "", {false, "status 599: ", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_audit_response(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
  EXPECT_EQ(judge_audit_transport_error("Connection refused"),
            (AuditVerdict{false, "Connection refused", true}));
}

TEST(AuditJudge, TextsFromTheAnswerAreCutTo128CharactersNeverInsideOne) {
  const std::string a127(127, 'a');
  const std::string euro = "\xE2\x82\xAC";
  const std::string replacement = "\xEF\xBF\xBD";
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string replacements;
  for (int i = 0; i < 128; ++i) replacements += replacement;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {std::string(300, 'x'), std::string(128, 'x')},
      {std::string(128, 'x'), std::string(128, 'x')},
      {a127, a127},
      {a127 + euro + euro, a127 + euro},
      // Four-byte characters: the 128th ends on the last byte looked at.
      {emoji, emoji.substr(0, 128 * 4)},
      // Bytes that are not UTF-8: each broken piece is one U+FFFD and one character.
      {std::string(300, '\xFF'), replacements},
      {a127 + "\xE2\x82" + "b", a127 + replacement},
      {"\xC3(" + a127, replacement + "(" + std::string(126, 'a')},
      {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_audit_text(c.text), c.expected);

  // The error member and a whole body as large as the client reads (16 MiB).
  std::string long_error = R"({"error":")" + std::string(200, 'e') + "\"}";
  EXPECT_EQ(judge_audit_response(200, long_error).failure,
            "server error: " + std::string(128, 'e'));
  std::string huge(16 * 1024 * 1024, '[');
  EXPECT_EQ(judge_audit_response(200, huge).failure,
            "unexpected response body: " + std::string(128, '['));
  EXPECT_EQ(judge_audit_response(502, huge).failure, "status 502: " + std::string(128, '['));
}

TEST(AuditIdentity, NonceIsAFreshVersion4UuidOnEveryThread) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(audit_nonce());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : made) {
    for (const auto& nonce : list) {
      ASSERT_TRUE(std::regex_match(nonce, form)) << nonce;
      distinct.insert(nonce);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AuditTest, PostIsOneCompactJsonRequestWithSortedMembers) {
  json report = {{"zeta", 1}, {"alpha", "x"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  auto posted = run(clock_, post_audit(url(kAuditConn), report, &clock_));
  ASSERT_TRUE(posted) << posted.error().message();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/audit/conn");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"alpha":"x","mid":{"a":null,"b":true},"zeta":1})");
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(AuditTest, AttemptsRetriesAndTheirLogs) {
  const ScriptedAnswer ok{200, ""};
  const ScriptedAnswer unavailable{503, "busy"};
  const ScriptedAnswer server_error{200, R"({"error":"quota"})"};
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> script;
    std::vector<long> attempts_at;
    std::string failure;  // "" for success
    std::vector<std::string> logs;
  } cases[] = {
      {"delivered", {ok}, {0}, "", {}},
      {"not found is not retried",
       {{404, "no"}},
       {0},
       "status 404: no",
       {"error Audit post dropped (attempt 1/3, 0s elapsed): status 404: no"}},
      {"unavailable three times",
       {unavailable, unavailable, unavailable},
       {0, 10, 40},
       "status 503: busy",
       {"warning Audit post failed (attempt 1/3): status 503: busy",
        "warning Audit post failed (attempt 2/3): status 503: busy",
        "error Audit post dropped (attempt 3/3, 40s elapsed): status 503: busy"}},
      {"server error then delivered",
       {server_error, ok},
       {0, 10},
       "",
       {"warning Audit post failed (attempt 1/3): server error: quota"}},
      {"too many requests, time-out, then delivered",
       {{429, ""}, {408, ""}, ok},
       {0, 10, 40},
       "",
       {"warning Audit post failed (attempt 1/3): status 429: ",
        "warning Audit post failed (attempt 2/3): status 408: "}},
      {"unexpected body is retried",
       {{200, "<html>"}, {200, "<html>"}, {200, "<html>"}},
       {0, 10, 40},
       "unexpected response body: <html>",
       {"warning Audit post failed (attempt 1/3): unexpected response body: <html>",
        "warning Audit post failed (attempt 2/3): unexpected response body: <html>",
        "error Audit post dropped (attempt 3/3, 40s elapsed): unexpected response body: <html>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(&clock_);
    server.script(c.script);
    server.answer_otherwise({599, "script used up"});
    auto posted =
        run(clock_, post_audit(server.base_url() + "/api/audit/conn", json{{"a", 1}}, &clock_));
    EXPECT_EQ(posted ? std::string() : posted.error().message(), c.failure);
    auto requests = server.requests();
    EXPECT_EQ(arrival_seconds(requests), c.attempts_at);
    for (const auto& r : requests) EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_EQ(lines_with(LogCapture::get().take_with_levels(), "Audit post"), c.logs);
  }
}

TEST_F(AuditTest, NoAnswerIsRetriedWithTheTransportsError) {
  server_.script({no_answer(), no_answer()});
  auto posted = run(clock_, post_audit(url(kAuditConn), json::object(), &clock_));
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(arrival_seconds(server_.requests()), (std::vector<long>{0, 10, 40}));
  auto warnings = lines_with(LogCapture::get().take_with_levels(), "warning Audit post failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("warning Audit post failed (attempt 1/3): ")) << warnings[0];
  EXPECT_GT(warnings[0].size(), std::string("warning Audit post failed (attempt 1/3): ").size());
}

TEST_F(AuditTest, TheDeadlineIsCheckedAfterEachAttemptAndAfterEachWait) {
  struct Case {
    std::string name;
    std::vector<std::chrono::seconds> takes;
    std::vector<long> attempts_at;
    std::string last_log;
  } cases[] = {
      // 50 s, wait to 60, 50 s more: 110 s is inside, but the wait ends at 140.
      {"passes during the second wait",
       {50s, 50s},
       {0, 60},
       "error Audit post dropped (attempt 2/3, deadline passed during backoff): status 503: "},
      {"passes during the first wait",
       {115s},
       {0},
       "error Audit post dropped (attempt 1/3, deadline passed during backoff): status 503: "},
      // The answer arrives as the deadline passes: no wait is started.
      {"passes as the first answer arrives",
       {120s},
       {0},
       "error Audit post dropped (attempt 1/3, 120s elapsed): status 503: "},
      {"passes as the second answer arrives",
       {0s, 110s},
       {0, 10},
       "error Audit post dropped (attempt 2/3, 120s elapsed): status 503: "},
      {"one second before it a wait still starts",
       {0s, 109s},
       {0, 10},
       "error Audit post dropped (attempt 2/3, deadline passed during backoff): status 503: "},
      {"the third attempt inside it",
       {0s, 0s, 75s},
       {0, 10, 40},
       "error Audit post dropped (attempt 3/3, 115s elapsed): status 503: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(&clock_);
    std::vector<ScriptedAnswer> script;
    for (auto takes : c.takes) script.push_back(unavailable_for(takes));
    server.script(script);
    server.answer_otherwise({200, ""});
    auto posted =
        run(clock_, post_audit(server.base_url() + "/api/audit/conn", json::object(), &clock_));
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "status 503: ");
    EXPECT_EQ(arrival_seconds(server.requests()), c.attempts_at);
    auto logs = lines_with(LogCapture::get().take_with_levels(), "Audit post");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), c.last_log);
  }
}

TEST_F(AuditTest, ConnectionReportsArePostedInOrderAlsoAfterTheConnectionIsGone) {
  Runtime runtime;
  // The opening report is slow to be answered; the others must wait for it.
  server_.script({answered_after(300ms)});
  std::atomic<std::uint64_t> session{0};
  {
    AuditReporter reporter;
    reporter.conn_id = 7;
    reporter.conn_audit_ref = "ref-1";
    reporter.session_id = [&] { return session.load(); };
    reporter.queue = start_audit_queue(runtime.executor(), &clock_);
    prepare_audit_urls(reporter);
    EXPECT_EQ(reporter.conn_audit_url, url(kAuditConn));
    EXPECT_EQ(reporter.file_audit_url, url(kAuditFile));

    post_conn_audit(reporter, {{"ip", "10.0.0.1"}, {"action", "new"}, {"conn_audit_ref", "ref-1"}});
    session = 42;
    // A member named like an identity member is replaced.
    post_conn_audit(reporter, {{"action", "logon"}, {"conn_id", "spoofed"}});
    post_conn_audit(reporter, {{"action", "close"}});
  }
  // The record and its sender are gone; the queue still drains.
  ASSERT_TRUE(server_.wait_for_requests(3));
  ASSERT_TRUE(test_support::wait_until(
      [] { return LogCapture::get().text().find("post_seq_loop exited") != std::string::npos; },
      20s, 5ms));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string id = cfg::get_id();
  const std::string uuid = cfg::base64_encode(cfg::get_uuid());
  std::set<std::string> nonces;
  const char* actions[] = {"new", "logon", "close"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].target, "/api/audit/conn");
    json body = json::parse(requests[i].body);
    EXPECT_EQ(body["action"], actions[i]);
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["uuid"], uuid);
    EXPECT_EQ(body["conn_id"], 7);
    EXPECT_EQ(body["session_id"], i == 0 ? 0u : 42u);
    nonces.insert(body["nonce"].get<std::string>());
    EXPECT_EQ(requests[i].body, audit_json_text(body));
  }
  EXPECT_EQ(nonces.size(), 3u);
  json opening = json::parse(requests[0].body);
  EXPECT_EQ(requests[0].body,
            fmt::format(R"({{"action":"new","conn_audit_ref":"ref-1","conn_id":7,"id":"{}",)"
                        R"("ip":"10.0.0.1","nonce":"{}","session_id":0,"uuid":"{}"}})",
                        id, opening["nonce"].get<std::string>(), uuid));
  // One after another: the logon report left only once the opening one was answered.
  EXPECT_GE(requests[1].real_at - requests[0].real_at, 300ms);
  EXPECT_TRUE(lines_with(LogCapture::get().take(), "Audit post").empty());
}

TEST_F(AuditTest, AlarmReportsCarryInfoAsTextAndTheReferenceOnlyForTheirTypes) {
  Runtime runtime;
  const std::string id = cfg::get_id();
  const std::string uuid = cfg::base64_encode(cfg::get_uuid());
  struct Case {
    std::uint8_t typ;
    std::optional<std::string> ref;
    bool carries_ref;
  } cases[] = {
      {0, "ref-1", true},   {2, "ref-1", false}, {1, "ref-1", false},
      {6, "ref-1", false},  {9, "ref-1", false}, {10, "ref-1", true},
      {255, "ref-1", true}, {10, "", false},     {0, std::nullopt, false},
  };
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.typ));
    AuditReporter reporter;
    reporter.conn_id = -3;
    reporter.conn_audit_ref = c.ref;
    reporter.executor = runtime.executor();
    reporter.time = &clock_;
    post_alarm_audit(reporter, c.typ, {{"ip", "10.0.0.1"}, {"name", "a\"b"}});
    ASSERT_TRUE(server_.wait_for_requests(++expected_requests));
    auto request = server_.requests().back();
    EXPECT_EQ(request.target, "/api/audit/alarm");
    json body = json::parse(request.body);
    ASSERT_TRUE(body["info"].is_string());
    std::string ref_member = c.carries_ref ? R"("conn_audit_ref":"ref-1",)" : "";
    EXPECT_EQ(request.body,
              fmt::format(R"({{{}"conn_id":-3,"id":"{}","info":"{{\"ip\":\"10.0.0.1\",)"
                          R"(\"name\":\"a\\\"b\"}}","nonce":"{}","typ":{},"uuid":"{}"}})",
                          ref_member, id, body["nonce"].get<std::string>(), c.typ, uuid));
  }
}

TEST_F(AuditTest, TextThatIsNotUtf8IsReportedWithReplacementCharacters) {
  Runtime runtime;
  AuditReporter reporter;
  reporter.queue = start_audit_queue(runtime.executor(), &clock_);
  reporter.executor = runtime.executor();
  reporter.time = &clock_;
  prepare_audit_urls(reporter);
  post_conn_audit(reporter, {{"name", "a\xFF"}});
  post_alarm_audit(reporter, 9, {{"name", "b\xC3"}});
  ASSERT_TRUE(server_.wait_for_requests(2));
  std::set<std::string> names;
  for (const auto& r : server_.requests()) {
    json body = json::parse(r.body);
    names.insert(body.contains("info") ? json::parse(body["info"].get<std::string>())["name"]
                                       : body["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}));
}

TEST_F(AuditTest, NothingIsSentOrLoggedWithoutAPrivateApiServer) {
  Runtime runtime;
  auto report_everything = [&](std::string_view public_domain) {
    AuditReporter reporter;
    reporter.public_server_domain = public_domain;
    reporter.conn_audit_ref = "ref-1";
    reporter.executor = runtime.executor();
    reporter.time = &clock_;
    reporter.queue = start_audit_queue(runtime.executor(), &clock_);
    prepare_audit_urls(reporter);
    EXPECT_EQ(reporter.conn_audit_url, "");
    EXPECT_EQ(reporter.file_audit_url, "");
    post_conn_audit(reporter, {{"ip", "10.0.0.1"}, {"action", "new"}});
    post_alarm_audit(reporter, 0, {{"ip", "10.0.0.1"}});
    post_alarm_audit(reporter, 10, {{"id", "x"}});
  };
  {
    SCOPED_TRACE("the local server standing for a public one");
    // A report that slipped through would arrive.
    report_everything("127.0.0.1");
  }
  {
    SCOPED_TRACE("no option: the built-in public servers");
    option("api-server", "");
    report_everything(common::public_server_domain());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_.requests().empty());
  auto logs = LogCapture::get().take();
  EXPECT_TRUE(lines_with(logs, "Audit").empty());
  EXPECT_TRUE(lines_with(logs, "audit").empty());
}

TEST_F(AuditTest, AReportForAClosedQueueIsDroppedWithADebugLine) {
  asio::io_context io;
  AuditReporter reporter;
  auto channel = vqz_common::runtime::make_unbounded_channel<AuditItem>(io.get_executor());
  channel.receiver.reset();
  reporter.queue = channel.sender;
  prepare_audit_urls(reporter);
  post_conn_audit(reporter, {{"action", "close"}});
  auto logs = lines_with(LogCapture::get().take_with_levels(), "the audit queue is closed, ");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(
      logs[0].starts_with("debug the audit queue is closed, libquorvane::server::connection:"))
      << logs[0];
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AuditTest, AlarmsOfManyConnectionsOnSeveralThreadsAllArrive) {
  asio::thread_pool pool(4);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        AuditReporter reporter;
        reporter.conn_id = t * kEach + i;
        reporter.executor = pool.get_executor();
        post_alarm_audit(reporter, 1, {{"n", i}});
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server_.wait_for_requests(kThreads * kEach, 60s));
  pool.join();
  std::set<int> conn_ids;
  std::set<std::string> nonces;
  for (const auto& r : server_.requests()) {
    json body = json::parse(r.body);
    conn_ids.insert(body["conn_id"].get<int>());
    nonces.insert(body["nonce"].get<std::string>());
  }
  EXPECT_EQ(conn_ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(lines_with(LogCapture::get().take(), "Audit post").empty());
}

}  // namespace
}  // namespace libquorvane::server::connection
