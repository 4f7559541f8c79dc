#include "libs/vqz_common/webrtc/candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace vqz_common::webrtc {
namespace {

constexpr const char* kHost = "candidate:842163049 1 udp 1677729535 10.1.2.3 50123 typ host";

TEST(CandidateJson, LocalTextHasTheFourMembersInOrder) {
  auto text = local_candidate_json("1 1 UDP 2015363327 10.0.0.1 50001 typ host");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"candidate":"candidate:1 1 UDP 2015363327 10.0.0.1 50001 typ host",)"
                   R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_FALSE(local_candidate_json("1 1 UDP 1 \xff 1 typ host"));
  // Read back, it is the same candidate.
  auto read = read_remote_candidate(*text);
  ASSERT_TRUE(read && *read && (*read)->attribute);
  EXPECT_EQ((*read)->attribute->address, "10.0.0.1");
  EXPECT_EQ((*read)->init.sdp_mid, "");
  EXPECT_EQ((*read)->init.sdp_mline_index, 0);
  EXPECT_FALSE((*read)->init.username_fragment);
}

TEST(CandidateJson, ReceivedTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(R"({"candidate":")") + kHost + R"("})", true},
      {std::string(
           R"( {"sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"u","x":[1],"candidate":")") +
           kHost + "\"}\r\n",
       true},
      {R"({"candidate":"","sdpMid":"0","sdpMLineIndex":65535})", true},
      {R"({"sdpMid":"0"})", false},
      {R"({"candidate":null})", false},
      {R"({"candidate":"","sdpMLineIndex":-1})", false},
      {R"({"candidate":"","sdpMLineIndex":65536})", false},
      {R"({"candidate":"","sdpMLineIndex":0.5})", false},
      {R"({"candidate":"","sdpMLineIndex":"0"})", false},
      {R"({"candidate":"","sdpMid":0})", false},
      {R"({"candidate":"","usernameFragment":false})", false},
      {R"({"candidate":""} {})", false},
      {R"({"candidate":""}x)", false},
      {R"(["candidate"])", false},
      {" ", false},
      {"{\"candidate\":\"\xc3\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_candidate_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message());
    if (read) {
      EXPECT_TRUE(read->has_value());
    }
    if (!read) {
      EXPECT_EQ(read.error().kind(), base::ErrorKind::kInvalidData);
    }
  }
  // Empty input is accepted and holds nothing.
  auto empty = parse_candidate_json("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(CandidateJson, AnEmptyCandidateIsTheEndOfThePeersCandidates) {
  for (const char* text : {R"({"candidate":""})", R"({"candidate":"candidate:"})"}) {
    auto read = read_remote_candidate(text);
    ASSERT_TRUE(read && *read) << text;
    EXPECT_FALSE((*read)->attribute);
  }
  auto nothing = read_remote_candidate("");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  auto bad = read_remote_candidate(R"({"candidate":"candidate:1 1 udp"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid ICE candidate attribute: bad length");
}

TEST(CandidateAttribute, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {kHost, ""},
      {"1 1 UDP 2015363327 10.0.0.1 50001 typ host", ""},
      {"a+/B 256 tcp 1 fe80::1%eth0 9 typ host tcptype active generation 0", ""},
      {"2 1 udp 1 1.2.3.4 3478 typ relay raddr 10.0.0.1 rport 5000", ""},
      {"3 1 udp 1 4a3b-11.local 0 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Ab12", ""},
      {"1 1 UDP 1 10.0.0.1 50001 typ", "bad length"},
      {"", "bad spacing"},
      {"1  1 UDP 1 10.0.0.1 50001 typ host", "bad spacing"},
      {"1 1 UDP 1 10.0.0.1 50001 typ host ", "bad spacing"},
      {"1 0 UDP 1 10.0.0.1 1 typ host", "bad component"},
      {"1 257 UDP 1 10.0.0.1 1 typ host", "bad component"},
      {"1 +1 UDP 1 10.0.0.1 1 typ host", "bad component"},
      {"f*o 1 UDP 1 10.0.0.1 1 typ host", "bad foundation"},
      {std::string(33, 'a') + " 1 UDP 1 10.0.0.1 1 typ host", "bad foundation"},
      {"1 1 UDP 4294967296 10.0.0.1 1 typ host", "bad priority"},
      {"1 1 UDP 1 10.0.0.1 65536 typ host", "bad port"},
      {"1 1 UDP 1 10.0.0.1/8 1 typ host", "bad address"},
      {"1 1 UDP 1 10.0.0.1 1 type host", "bad type"},
      {"1 1 UDP 1 10.0.0.1 1 typ host raddr 1.2.3.4 rport x", "bad related port"},
      {"1 1 UDP 1 10.0.0.1 1 typ host generation", "bad extension"},
      {"1 1 UDP 1 10.0.0.1 1 typ host name \x7f", "bad extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_candidate_attribute(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), "invalid ICE candidate attribute: " + c.error);
    }
  }
  auto relay = parse_candidate_attribute(
      "2 1 udp 7 1.2.3.4 3478 typ relay raddr 10.0.0.1 rport 5000 generation 0");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->component, 1);
  EXPECT_EQ(relay->priority, 7u);
  EXPECT_EQ(relay->port, 3478);
  EXPECT_EQ(relay->type, "relay");
  EXPECT_EQ(relay->related_address, "10.0.0.1");
  EXPECT_EQ(relay->related_port, 5000);
  ASSERT_EQ(relay->extensions.size(), 1u);
  EXPECT_EQ(relay->extensions[0].first, "generation");

  // A peer cannot make the word list grow without bound.
  std::string long_text = "1 1 UDP 1 10.0.0.1 1 typ host";
  for (int i = 0; i < 100'000; ++i) long_text += " k v";
  auto too_long = parse_candidate_attribute(long_text);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid ICE candidate attribute: bad length");
}

}  // namespace
}  // namespace vqz_common::webrtc
