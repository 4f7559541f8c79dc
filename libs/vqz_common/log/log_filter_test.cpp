/*
 * Checks which level the filter grants a target, both for the built-in text and for texts given
 * here, and which texts parsing refuses. The cases lean on the edges of matching: whole path
 * segments, nested targets and a repeated target. Nothing is logged; the filter is asked directly.
 */
#include "libs/vqz_common/log/log_filter.h"

#include <gtest/gtest.h>

namespace vqz_common::log {
namespace {

TEST(TargetFilterTest, DefaultKeepsOwnModulesAtDebugAndQuietsOutsideFacilities) {
  auto filter = TargetFilter::default_filter();
  struct Case {
    std::string_view target;
    Level max;
  } cases[] = {
      {"libquorvane::server::connection", Level::kDebug},
      {"vqz_common::config", Level::kDebug},
      {"vqz_common::tls", Level::kDebug},  // ours, though it has "tls" in its path
      {"vqz_common::webrtc", Level::kDebug},
      {"", Level::kDebug},
      {"some_library", Level::kDebug},
      {targets::kHttpClient, Level::kWarn},
      {targets::kHttpConnection, Level::kWarn},
      {targets::kTls, Level::kWarn},
      {"tls::handshake", Level::kWarn},
      {"tlsx", Level::kDebug},  // a pair covers whole path segments only
      {targets::kWebRtc, Level::kWarn},
      {targets::kWebRtcSctp, Level::kWarn},
      {targets::kWaylandClient, Level::kWarn},
      {targets::kWebRtcIceAgentInternal, Level::kError},
      {"webrtc::ice::agent_internal::checks", Level::kError},
      {"webrtc::ice", Level::kWarn},
      {targets::kWebRtcPeerConnection, Level::kError},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.max_level(c.target), c.max) << c.target;
  EXPECT_TRUE(filter.allows(Level::kDebug, "libquorvane::server"));
  EXPECT_FALSE(filter.allows(Level::kTrace, "libquorvane::server"));
  EXPECT_FALSE(filter.allows(Level::kDebug, "tls"));
  EXPECT_TRUE(filter.allows(Level::kWarn, "tls"));
  EXPECT_FALSE(filter.allows(Level::kOff, "libquorvane::server"));
}

TEST(TargetFilterTest, ParsesLevelsAndPairsLongestPairWins) {
  // The nested targets come neither shortest nor longest first, so the expectations hold only if
  // parse() sorts them. "a::b::d" is not under "a::b::c" and falls to "a::b", hence kTrace.
  auto filter = TargetFilter::parse(" info , a::b=TRACE,a=error, a::b::c = off ,,x=warn,x=debug");
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(filter->max_level("other"), Level::kInfo);
  EXPECT_EQ(filter->max_level("a"), Level::kError);
  EXPECT_EQ(filter->max_level("a::z"), Level::kError);
  EXPECT_EQ(filter->max_level("a::b"), Level::kTrace);
  EXPECT_EQ(filter->max_level("a::b::d"), Level::kTrace);
  EXPECT_EQ(filter->max_level("a::b::c::e"), Level::kOff);
  EXPECT_EQ(filter->max_level("x"), Level::kDebug);  // the later pair replaces the earlier
  EXPECT_FALSE(filter->allows(Level::kError, "a::b::c"));
}

TEST(TargetFilterTest, WithoutDefaultLevelOnlyErrorsPassElsewhere) {
  // "a=trace" says nothing of "b", which therefore gets the level a filter starts with.
  for (std::string_view text : {"", "a=trace"}) {
    auto filter = TargetFilter::parse(text);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->max_level("b"), Level::kError) << text;
  }
  EXPECT_EQ(TargetFilter::parse("off")->max_level("b"), Level::kOff);
}

TEST(TargetFilterTest, RefusesMalformedText) {
  // "a::b", "debug/regex" and "warning" hold no '=', so each is read as a level word and fails
  // there. "a=debug=x" fails because its level word is "debug=x".
  for (std::string_view text :
       {"verbose", "debug,a=loud", "=debug", "a=", "a=debug=x", "a::b", "debug/regex", "warning"}) {
    auto filter = TargetFilter::parse(text);
    EXPECT_FALSE(filter) << text;
    // The error may be read only when parsing failed; a text wrongly accepted has already been
    // reported above.
    if (!filter) {
      EXPECT_EQ(filter.error().kind(), base::ErrorKind::kInvalidData);
    }
  }
}

}  // namespace
}  // namespace vqz_common::log
