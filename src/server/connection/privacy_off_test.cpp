#include "src/server/connection/privacy_off.h"

#include <gtest/gtest.h>

#include "src/server/connection/source_test_support.h"

namespace libquorvane::server::connection {
namespace {

using testing::RecordFixture;
using State = vqz::BackNotification_PrivacyModeState;

struct Notice {
  State state;
  std::string impl_key;
  std::string details;
  bool operator==(const Notice&) const = default;
};

std::vector<Notice> notices(RecordFixture& f) {
  std::vector<Notice> out;
  for (const vqz::Message& m : f.peer_messages()) {
    const auto& n = m.misc().back_notification();
    out.push_back({n.privacy_mode_state(), n.impl_key, n.details});
  }
  return out;
}

// Without privacy mode every request is answered PrvNotSupported with its key and nothing is
// turned off.
TEST(PrivacyOffTest, NotSupportedAnswersWithTheKey) {
  RecordFixture f;
  f.privacy->is_supported = false;
  for (const char* key : {"privacy_mode_impl_virtual_display", ""}) {
    f.run(handle_privacy_off(*f.conn, key));
  }
  EXPECT_EQ(notices(f),
            (std::vector<Notice>{{State::PrvNotSupported, "privacy_mode_impl_virtual_display",
                                  kPrivacyModeNotSupported},
                                 {State::PrvNotSupported, "", kPrivacyModeNotSupported}}));
  EXPECT_EQ(f.privacy->turn_offs.load(), 0);
}

TEST(PrivacyOffTest, SupportedTurnsItOffAndTellsHowItWent) {
  RecordFixture f;
  f.privacy->owner = f.conn->id;
  f.run(handle_privacy_off(*f.conn, "impl"));
  f.privacy->failure = "the screen could not be restored";
  f.run(handle_privacy_off(*f.conn, "impl"));
  EXPECT_EQ(f.privacy->turn_offs.load(), 2);
  EXPECT_FALSE(f.privacy->owner);
  EXPECT_EQ(notices(f), (std::vector<Notice>{
                            {State::PrvOffSucceeded, "impl", ""},
                            {State::PrvOffFailed, "impl", "the screen could not be restored"}}));
}

}  // namespace
}  // namespace libquorvane::server::connection
