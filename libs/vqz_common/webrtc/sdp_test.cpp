#include "libs/vqz_common/webrtc/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace vqz_common::webrtc {
namespace {

TEST(SdpFingerprint, SessionLevelThenFirstApplicationSection) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string result;  // the fingerprint, or the error text
    bool ok;
  };
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const Case cases[] = {
      {"session level wins",
       head + "a=fingerprint:sha-256 AA:01\r\nm=application 9 UDP/DTLS/SCTP "
              "webrtc-datachannel\r\na=fingerprint:sha-256 BB:02\r\n",
       "sha-256 AA:01", true},
      {"application section", head + "m=application 9 x\r\na=mid:0\r\na=fingerprint:sha-1 CC\r\n",
       "sha-1 CC", true},
      {"audio section only", head + "m=audio 9 x\r\na=fingerprint:sha-256 DD\r\n",
       "SDP fingerprint attribute not found", false},
      {"audio passed over",
       head + "m=audio 9 x\r\na=fingerprint:sha-256 DD\r\n"
              "m=application 9 x\r\na=fingerprint:sha-256 EE\r\n",
       "sha-256 EE", true},
      {"session flag without value gives nothing there",
       head + "a=fingerprint\r\na=fingerprint:sha-256 FF\r\nm=application 9 x\r\n"
              "a=fingerprint:sha-256 11\r\n",
       "sha-256 11", true},
      {"section whose first has no value is passed over",
       head + "m=application 9 x\r\na=fingerprint\r\na=fingerprint:sha-256 22\r\n"
              "m=application 9 y\r\na=fingerprint:sha-256 33\r\n",
       "sha-256 33", true},
      {"value kept unchanged, LF lines", "v=0\na=fingerprint: SHA-256  aa:BB \n",
       " SHA-256  aa:BB ", true},
      {"empty value", "v=0\r\na=fingerprint:\r\n", "", true},
      {"no lines", "", "SDP fingerprint attribute not found", false},
      {"no fingerprint", head, "SDP fingerprint attribute not found", false},
      {"not SDP", "hello\r\n", "SDP line 1 is not of the form <type>=<value>", false},
      {"upper-case type", "v=0\r\nA=fingerprint:x\r\n",
       "SDP line 2 is not of the form <type>=<value>", false},
      {"media without type", "v=0\r\nm= 9 x\r\n", "SDP media line 2 has no media type", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = sdp_fingerprint(c.sdp);
    if (c.ok) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.result);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.result);
    }
  }
}

TEST(SessionDescriptionJson, TypeAndSdpRequiredOthersIgnored) {
  auto answer =
      parse_session_description(R"({"ice_policy":"all","sdp":"v=0\r\n","type":"answer"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, SdpType::kAnswer);
  EXPECT_EQ(answer->sdp, "v=0\r\n");
  EXPECT_TRUE(parse_session_description(" {\"type\":\"pranswer\",\"sdp\":\"\"} \n"));
  for (const char* bad :
       {"", "[]", R"({"sdp":"v=0"})", R"({"type":"offer"})", R"({"type":"Offer","sdp":""})",
        R"({"type":"offer","sdp":1})", R"({"type":"offer","sdp":""} x)",
        "{\"type\":\"offer\",\"sdp\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    auto read = parse_session_description(bad);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().message().empty());
  }
}

}  // namespace
}  // namespace vqz_common::webrtc
