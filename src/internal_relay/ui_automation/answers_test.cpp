#include "src/internal_relay/ui_automation/answers.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "src/server/service/fake_message_sender.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using server::service::testing::RecordingSender;

TEST(AutomationAnswers, EnvelopesAreCompactWithSortedKeys) {
  EXPECT_EQ(answer_envelope(std::unexpected(
                AutomationFailure{"failed", "Die Bildschirmaufnahme ist ausgeblieben."})),
            R"({"code":"failed","error":"Die Bildschirmaufnahme ist ausgeblieben.","ok":false,)"
            R"("version":1})");
  EXPECT_EQ(answer_envelope(nlohmann::json::object()), R"({"ok":true,"result":{},"version":1})");
  nlohmann::json result = {{"zeta", {{"b", 1}, {"a", nullptr}}}, {"Alpha", {1, "x", true}}};
  EXPECT_EQ(answer_envelope(result),
            R"({"ok":true,"result":{"Alpha":[1,"x",true],"zeta":{"a":null,"b":1}},"version":1})");
}

TEST(AutomationAnswers, FloatsAreShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{0.1, "0.1"}, Case{2.0, "2.0"}, Case{-1.5, "-1.5"},
                        Case{1e20, "100000000000000000000.0"}, Case{1e-7, "0.0000001"},
                        Case{0.0, "0.0"}, Case{std::numeric_limits<double>::quiet_NaN(), "null"},
                        Case{std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(compact_json(nlohmann::json(c.value)), c.text) << c.value;
  }
  // The extremes fit the buffer.
  EXPECT_EQ(compact_json(std::numeric_limits<double>::max()).size(), 311u);
  EXPECT_EQ(compact_json(std::numeric_limits<double>::denorm_min()).substr(0, 6), "0.0000");
  EXPECT_EQ(compact_json(nlohmann::json(std::int64_t{-7})), "-7");
  EXPECT_EQ(compact_json(nlohmann::json(std::uint64_t{18446744073709551615u})),
            "18446744073709551615");
}

TEST(AutomationAnswers, TextThatIsNotUtf8IsWrittenWithReplacements) {
  EXPECT_EQ(compact_json(nlohmann::json{{"t\xff", "a\xc3"}}),
            "{\"t\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}");
}

TEST(AutomationAnswers, TheAnswerCarriesTheIdAndTheImage) {
  auto queue = std::make_shared<RecordingSender>();
  send_automation_response(queue.get(), 42, nlohmann::json{{"done", true}}, {1, 2, 3});
  ASSERT_EQ(queue->size(), 1u);
  const auto& response = queue->messages()[0]->ui_automation_response();
  EXPECT_EQ(response.id, 42u);
  EXPECT_EQ(response.payload, R"({"ok":true,"result":{"done":true},"version":1})");
  EXPECT_EQ(response.image.size(), 3u);
}

TEST(AutomationAnswers, AClosedQueueOrNoneDropsTheAnswer) {
  auto queue = std::make_shared<RecordingSender>();
  queue->close();
  send_automation_response(queue.get(), 1, nlohmann::json::object());
  send_automation_response(nullptr, 1, nlohmann::json::object());
  EXPECT_EQ(queue->size(), 0u);
}

TEST(AutomationAnswers, AnAnswerOverTheFrameLimitFails) {
  auto queue = std::make_shared<RecordingSender>();
  send_automation_response(queue.get(), 9, nlohmann::json::object(),
                           std::vector<std::uint8_t>(kAnswerFrameLimit, 0x7f));
  ASSERT_EQ(queue->size(), 1u);
  const auto& response = queue->messages()[0]->ui_automation_response();
  EXPECT_EQ(response.payload,
            R"({"code":"failed","error":"Die Antwort ist zu groß für die Verbindung.","ok":false,)"
            R"("version":1})");
  EXPECT_TRUE(response.image.empty());
  EXPECT_EQ(response.id, 9u);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
