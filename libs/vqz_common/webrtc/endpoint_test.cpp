#include "libs/vqz_common/webrtc/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/vqz_common/transport/http_connect.h"
#include "libs/vqz_common/webrtc/sdp.h"

namespace vqz_common::webrtc {
namespace {

std::string endpoint_of(std::string_view json) {
  return "webrtc://" + transport::base64_encode(json);
}

TEST(WebRtcEndpoint, ParseErrors) {
  struct Case {
    std::string endpoint;
    const char* error;  // nullptr: parses
    std::string json;
  };
  const std::string good = endpoint_of(R"({"sdp":"v=0\r\n","type":"offer"})");
  std::string url_safe = endpoint_of("\xfb\xff");  // "+/8=" in the standard alphabet
  ASSERT_EQ(url_safe, "webrtc://+/8=");
  const Case cases[] = {
      {"webrtc://", nullptr, ""},
      {good, nullptr, R"({"sdp":"v=0\r\n","type":"offer"})"},
      {"webrtc:/", kInvalidEndpoint, ""},
      {"", kInvalidEndpoint, ""},
      {"WEBRTC://" + good.substr(9), kInvalidEndpoint, ""},
      {"http://" + good.substr(9), kInvalidEndpoint, ""},
      {good.substr(0, good.size() - 1), kBadEndpointBase64, ""},  // a "=" missing
      {"webrtc://YWI", kBadEndpointBase64, ""},
      {"webrtc://YWI=", nullptr, "ab"},
      {"webrtc://YWJ=", kBadEndpointBase64, ""},  // unused bits set
      {"webrtc://YWI=\n", kBadEndpointBase64, ""},
      {"webrtc://YW\nI=", kBadEndpointBase64, ""},
      {"webrtc:// YWI=", kBadEndpointBase64, ""},
      {"webrtc://-_8=", kBadEndpointBase64, ""},
      {"webrtc://YWI=YWI=", kBadEndpointBase64, ""},
      {"webrtc://====", kBadEndpointBase64, ""},
      {url_safe, kEndpointNotUtf8, ""},
      {endpoint_of("caf\xc3\xa9"), nullptr, "caf\xc3\xa9"},
      {endpoint_of("\xed\xa0\x80"), kEndpointNotUtf8, ""},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto parsed = parse_webrtc_endpoint(c.endpoint);
    if (!c.error) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, c.json);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(WebRtcEndpoint, FilteredSdpHasCrlfLinesAndNoCandidates) {
  struct Case {
    std::string sdp;
    std::string filtered;
  };
  const Case cases[] = {
      {"", ""},
      {"v=0\na=x\n", "v=0\r\na=x\r\n"},
      {"v=0\r\na=x", "v=0\r\na=x\r\n"},
      {"v=0\n\nm=x\n", "v=0\r\n\r\nm=x\r\n"},
      {"v=0\r\na=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\na=candidatex\r\n"
       "a=candidate\r\na=end-of-candidates\r\na=mid:0\r\na=end-of-candidates",
       "v=0\r\na=candidatex\r\na=candidate\r\na=mid:0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp);
    EXPECT_EQ(filter_sdp(c.sdp), c.filtered);
  }
}

TEST(WebRtcEndpoint, BuildGivesMembersInOrderAndParsesBackByteForByte) {
  const SessionDescription offer{SdpType::kOffer,
                                 "v=0\na=fingerprint:sha-256 AB:CD\n"
                                 "a=candidate:1 1 udp 5 1.2.3.4 9 typ host\na=x:\"q\"\\\x01"};
  auto relay = build_webrtc_endpoint(offer, true);
  auto all = build_webrtc_endpoint(SessionDescription{SdpType::kAnswer, "v=0\n"}, false);
  auto untyped = build_webrtc_endpoint(SessionDescription{SdpType::kUnspecified, ""}, true);
  ASSERT_TRUE(relay && all && untyped);
  const std::string relay_json =
      R"({"sdp":"v=0\r\na=fingerprint:sha-256 AB:CD\r\na=x:\"q\"\\\u0001\r\n","type":"offer"})";
  EXPECT_EQ(*relay, endpoint_of(relay_json));
  EXPECT_EQ(*parse_webrtc_endpoint(*relay), relay_json);
  EXPECT_EQ(*parse_webrtc_endpoint(*all),
            R"({"ice_policy":"all","sdp":"v=0\r\n","type":"answer"})");
  EXPECT_EQ(*parse_webrtc_endpoint(*untyped), R"({"sdp":"","type":"Unspecified"})");

  // And the JSON reads back as the description, the filtered SDP in it.
  auto read = parse_session_description(*parse_webrtc_endpoint(*relay));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, SdpType::kOffer);
  EXPECT_EQ(read->sdp, filter_sdp(offer.sdp));
  EXPECT_EQ(*sdp_fingerprint(read->sdp), "sha-256 AB:CD");

  // An SDP that is not UTF-8 cannot be written as JSON.
  EXPECT_FALSE(build_webrtc_endpoint(SessionDescription{SdpType::kOffer, "v=0\n\xff\n"}, true));
}

// Candidates other than relayed ones only when the endpoint asks for exactly "all".
TEST(WebRtcEndpoint, OnlyAnExactAllPolicyAllowsEveryCandidate) {
  struct Case {
    std::string json;
    bool all;
  };
  const Case cases[] = {
      {R"({"sdp":"v=0\r\n","type":"offer","ice_policy":"all"})", true},
      {R"({"ice_policy":"all"})", true},
      {R"({"ice_policy":"relay"})", false},
      {R"({"ice_policy":"All"})", false},
      {R"({"ice_policy":"all "})", false},
      {R"({"ice_policy":""})", false},
      {R"({"ice_policy":["all"]})", false},
      {R"({"ice_policy":1})", false},
      {R"({"sdp":"v=0\r\n","type":"offer"})", false},
      {R"(["ice_policy","all"])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto all = endpoint_allows_all_candidates(endpoint_of(c.json));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, c.all);
  }
  auto bad = endpoint_allows_all_candidates("webrtc://YWJ=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kBadEndpointBase64);
}

}  // namespace
}  // namespace vqz_common::webrtc
