#include "src/ui_session_interface/message_box.h"

#include <gtest/gtest.h>

#include <optional>

#include "src/client/interfaces/fake_session_ui.h"

namespace libquorvane::ui_session_interface {
namespace {

struct RetryCase {
  const char* what;
  std::string_view type;
  std::string_view title;
  std::string_view text;
  bool relay_retry;
  bool allow_websocket;
  bool retry;
};

constexpr std::string_view kError = "error";
constexpr std::string_view kConn = "Connection Error";

const RetryCase kCases[] = {
    // A reset after a direct connect that brought nothing: a relayed attempt may work.
    {"104 direct, nothing received", kError, kConn, "os error 104", true, false, true},
    {"104 after a message: no phrase", kError, kConn, "os error 104", false, false, true},
    {"104 wins over a phrase", kError, kConn, "Failed: os error 104", true, false, true},
    {"104 without relay retry: phrase", kError, kConn, "Failed: os error 104", false, false, false},
    {"10054 direct, nothing received", kError, kConn, "offline 10054", true, false, true},
    {"10054 without relay retry: phrase", kError, kConn, "offline 10054", false, false, false},
    {"offline", kError, kConn, "Remote desktop is offline", false, false, false},
    {"not exist", kError, kConn, "ID does not exist", false, false, false},
    {"failed", kError, kConn, "Failed to connect", false, false, false},
    {"relay failed", kError, kConn, "Failed to connect via relay server: timed out", false, false,
     false},
    {"resolve", kError, kConn, "Could not resolve host", false, false, false},
    {"mismatch", kError, kConn, "Key mismatch", false, false, false},
    {"manually", kError, kConn, "Closed manually by the peer", false, false, false},
    {"restricted", kError, kConn, "Access restricted", false, false, false},
    {"incoming only", kError, kConn, "The peer is incoming only", false, false, false},
    {"not allowed", kError, kConn, "Connection not allowed", false, false, false},
    {"no phrase", kError, kConn, "Timeout", false, false, true},
    {"upper case phrase", kError, kConn, "REMOTE DESKTOP IS OFFLINE", false, false, false},
    // The WebSocket reset is a transport failure, not a failed handshake, when WebSocket is on.
    {"websocket reset, websocket on", kError, kConn,
     "Failed to read: Connection reset without closing handshake", false, true, false},
    {"websocket reset alone, websocket on", kError, kConn,
     "Connection reset without closing handshake", false, true, true},
    {"websocket reset alone, websocket off", kError, kConn,
     "Connection reset without closing handshake", false, false, false},
    {"handshake, websocket on", kError, kConn, "Handshake timed out", false, true, false},
    // KELVIN SIGN lower-cases to "k": the text says "handshake".
    {"handshake with a Kelvin sign", kError, kConn, "HANDSHA\u212AE timed out", false, false,
     false},
    {"not UTF-8, a phrase", kError, kConn, "\xff\xfe offline \xc3", false, false, false},
    {"not UTF-8, no phrase", kError, kConn, "\xff\xfe\xc3", false, false, true},
    {"other title", kError, "Error", "Timeout", true, true, false},
    {"other type", "success", "Successful", "Connected", true, true, false},
    {"other type, connection title", "input-password", kConn, "Timeout", true, true, false},
};

TEST(MsgboxRetry, ClassifiesByTitleMarksAndPhrases) {
  for (const auto& c : kCases) {
    EXPECT_EQ(msgbox_retry(c.type, c.title, c.text, c.relay_retry, c.allow_websocket), c.retry)
        << c.what;
  }
}

class ClassifyErrorTest : public ::testing::Test {
 protected:
  void marks(std::optional<bool> direct, bool received) {
    lc_.write([&](client::SessionLoginConfig& c) {
      c.direct = direct;
      c.received = received;
    });
  }
  void show(std::string_view text, client::interfaces::SessionUi* page) {
    session_classify_error(lc_, page, option_, "error", "Connection Error", text, "https://x");
  }

  client::LoginConfigCell lc_;
  client::interfaces::FakeSessionUi page_;
  std::string websocket_;
  OptionReader option_ = [this](std::string_view key) {
    return key == "allow-websocket" ? websocket_ : std::string();
  };
};

TEST_F(ClassifyErrorTest, RelayRetryNeedsADirectConnectThatBroughtNothing) {
  const struct {
    std::optional<bool> direct;
    bool received;
    const char* retry;
  } cases[] = {{true, false, "true"},
               {true, true, "false"},
               {false, false, "false"},
               {std::nullopt, false, "false"}};
  for (const auto& c : cases) {
    marks(c.direct, c.received);
    show("not allowed: os error 104", &page_);
    EXPECT_EQ(page_.calls_of("msgbox_retry"),
              std::vector<std::string>{
                  std::string(R"(["error","Connection Error","not allowed: os error 104",)") +
                  R"("https://x",)" + c.retry + "]"});
    page_.clear();
  }
}

TEST_F(ClassifyErrorTest, ReadsTheWebsocketOptionAndShowsNothingWithoutAPage) {
  websocket_ = "Y";
  show("Connection reset without closing handshake", &page_);
  websocket_ = "y";
  show("Connection reset without closing handshake", &page_);
  EXPECT_EQ(
      page_.calls_of("msgbox_retry"),
      (std::vector<std::string>{
          R"(["error","Connection Error","Connection reset without closing handshake","https://x",true])",
          R"(["error","Connection Error","Connection reset without closing handshake","https://x",false])"}));
  show("Timeout", nullptr);
}

// A page takes only text: the JSON of its arguments must be writable as it stands.
class StrictPage final : public client::interfaces::SessionUi {
 public:
  void call(std::string_view name, const nlohmann::json& args) override {
    calls.push_back(std::string(name) + " " + args.dump());
  }
  void msgbox(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  bool login_prompt(std::string_view) override { return false; }
  std::vector<std::string> calls;
};

TEST_F(ClassifyErrorTest, TextsThatAreNotUtf8ReachThePageReplaced) {
  StrictPage page;
  session_classify_error(lc_, &page, option_, "error", "Connection Error", "\xff offline", "\xc3");
  EXPECT_EQ(page.calls,
            std::vector<std::string>{"msgbox_retry [\"error\",\"Connection Error\",\"\xEF\xBF\xBD "
                                     "offline\",\"\xEF\xBF\xBD\",false]"});
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
