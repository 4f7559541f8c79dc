/*
 * Runs the codec layer's rules against tables of inputs and expected results: the format chosen
 * for a set of peers, bit rates and quantizers, thread counts, encoder configs and the answer to
 * failing encodes. The negotiation tests hand in-memory options and, where the outcome depends on
 * it, a fixed memory size to a CodecNegotiation, feed it peer updates and read the choice back.
 * Log lines land in one capture shared by the tests, so a test that compares lines empties it
 * beforehand. Two tests run real threads, one against a single shared negotiation, the other
 * building encoders side by side; their threads count problems in atomics that are checked after
 * the join.
 */
#include "libs/pixora/src/common/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/wire_test_support.h"
#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace pixora::common {
namespace {

using codec_test::MemoryOptions;
using Prefer = vqz::SupportedDecoding::PreferCodec;
using vqz_common::log::LogCapture;

// Held in 64 bits so that multiples such as 1024 * kGiB do not overflow a 32-bit integer.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The order of the fields matters, because the tables fill them by position: {1, 1, Prefer::AV1}
// decodes VP8 and AV1 and prefers AV1. With only_vp9 set the other fields are not read, as the
// peer then joins through new_only_vp9, which takes an id alone.
struct Peer {
  int vp8 = 0;
  int av1 = 0;
  Prefer prefer = Prefer::Auto;
  bool only_vp9 = false;
};

// VP9 is marked decodable for all these peers. H264, H265 and the I444 fields keep their defaults,
// which is why a preference for H264 finds no decoder behind it.
vqz::SupportedDecoding decoding_of(const Peer& peer) {
  vqz::SupportedDecoding decoding;
  decoding.ability_vp9 = 1;
  decoding.ability_vp8 = peer.vp8;
  decoding.ability_av1 = peer.av1;
  decoding.prefer = peer.prefer;
  return decoding;
}

// A peer's place in the list decides its connection id, so the order of `peers` is part of the
// case wherever preferences tie.
struct NegotiationCase {
  const char* name;
  std::vector<Peer> peers;
  std::string av1_test;
  std::uint64_t total_memory;
  CodecFormat expected;
};

// The expected formats fix an order of precedence. A usable preference named by the peers beats
// the self-test result and the memory size; without one, the memory size is looked at before the
// self-test. So able peers with "N" get VP9 at 16 GiB but VP8 at 4 GiB.
TEST(CodecNegotiationTest, ChoosesOneFormatForAllPeers) {
  const Peer able{1, 1};
  // The memory limit includes 4 GiB itself: exactly 4 * kGiB gives VP8, one byte more gives AV1. A
  // small machine moves to VP8 only if the peers decode it, so the peer {0, 1} keeps AV1 even at 1
  // GiB.
  const std::vector<NegotiationCase> cases = {
      {"no peers", {}, "", 16 * kGiB, CodecFormat::kVP9},
      {"VP8 preferred but not decodable", {{0, 0, Prefer::VP8}}, "", 16 * kGiB, CodecFormat::kVP9},
      {"two VP9 against one AV1",
       {{1, 1, Prefer::VP9}, {1, 1, Prefer::AV1}, {1, 1, Prefer::VP9}},
       "",
       16 * kGiB,
       CodecFormat::kVP9},
      {"one each: the lower connection id's",
       {{1, 1, Prefer::AV1}, {1, 1, Prefer::VP9}},
       "",
       16 * kGiB,
       CodecFormat::kAV1},
      {"one NewOnlyVP9 peer spoils AV1 and VP8",
       {able, {0, 0, Prefer::Auto, true}},
       "",
       2 * kGiB,
       CodecFormat::kVP9},
      {"AV1 for all, self-test failed", {able, able}, "N", 16 * kGiB, CodecFormat::kVP9},
      {"AV1 for all, self-test failed, small machine", {able}, "N", 4 * kGiB, CodecFormat::kVP8},
      {"AV1 for all, self-test not run", {able}, "", 16 * kGiB, CodecFormat::kAV1},
      {"AV1 for all, self-test passed", {able}, "Y", 16 * kGiB, CodecFormat::kAV1},
      {"AV1 for all, small machine", {able}, "Y", 4 * kGiB, CodecFormat::kVP8},
      {"just above 4 GiB", {able}, "Y", 4 * kGiB + 1, CodecFormat::kAV1},
      {"AV1 only, not VP8, small machine", {{0, 1}}, "", 1 * kGiB, CodecFormat::kAV1},
      {"a counted AV1 preference beats the failed self-test",
       {{1, 1, Prefer::AV1}},
       "N",
       16 * kGiB,
       CodecFormat::kAV1},
      {"AV1 preferred but not decodable by all",
       {{1, 1, Prefer::AV1}, {1, 0}},
       "",
       16 * kGiB,
       CodecFormat::kVP9},
      {"H264 preferred: never usable", {{1, 1, Prefer::H264}}, "N", 16 * kGiB, CodecFormat::kVP9},
      {"a preference no peer of ours names",
       {{1, 1, static_cast<Prefer>(99)}},
       "N",
       16 * kGiB,
       CodecFormat::kVP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the negotiation, which keeps a reference to it, so it is destroyed after it.
    MemoryOptions options;
    options.set_option(kAv1TestOption, c.av1_test);
    CodecNegotiation negotiation(options, [&c] { return c.total_memory; });
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      // Ids start at 1 in list order. In the tie of one AV1 and one VP9 preference the AV1 peer
      // gets id 1, comes first in the ordered table and wins.
      const auto id = static_cast<std::int32_t>(i + 1);
      negotiation.encoder_update_format(
          c.peers[i].only_vp9 ? PeerDecodingUpdate::new_only_vp9(id)
                              : PeerDecodingUpdate::update(id, decoding_of(c.peers[i])));
    }
    // A check changes no peer but chooses again, which also gives the case without peers an update
    // to run.
    negotiation.encoder_update_format(PeerDecodingUpdate::check());
    // Comparing the names makes a mismatch print as "VP9" against "AV1" instead of as raw enum
    // values.
    EXPECT_EQ(codec_format_name(negotiation.negotiated_codec()), codec_format_name(c.expected));
  }
}

TEST(CodecNegotiationTest, LogsAndRemovals) {
  MemoryOptions options;
  CodecNegotiation negotiation(options, [] { return 16 * kGiB; });
  // Drops the lines earlier tests left behind; the exact comparisons below would fail on them.
  LogCapture::get().take();

  // Without peers only the update line is written.
  negotiation.encoder_update_format(PeerDecodingUpdate::check());
  EXPECT_EQ(LogCapture::get().take(), std::vector<std::string>{"update:Check"});

  negotiation.encoder_update_format(PeerDecodingUpdate::update(7, decoding_of({1, 1})));
  auto lines = LogCapture::get().take();
  // Stops the test here if lines are missing, since the next checks index into the vector.
  ASSERT_EQ(lines.size(), 3u);
  // A prefix test: rfind from position 0 can match only at the start. The peer's record follows in
  // the line and is not compared.
  EXPECT_EQ(lines[0].rfind("update:Update(7, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "usable: vp8=true, av1=true, h264=false, h265=false");
  EXPECT_EQ(lines[2], "connection count: 1, used preference: Auto, encoder: AV1");

  // An unknown id changes nothing, yet the choice is made again.
  negotiation.encoder_update_format(PeerDecodingUpdate::remove(99));
  EXPECT_EQ(negotiation.negotiated_codec(), CodecFormat::kAV1);
  // The count of 1 shows that peer 7 is still in the table after the removal of id 99.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "connection count: 1"), 1u);

  negotiation.encoder_update_format(PeerDecodingUpdate::remove(7));
  // Once the last peer is gone the choice returns to VP9; the AV1 chosen for peer 7 does not
  // linger.
  EXPECT_EQ(negotiation.negotiated_codec(), CodecFormat::kVP9);
  EXPECT_EQ(LogCapture::get().take(), std::vector<std::string>{"update:Remove(7)"});
}

// A peer's decoding record padded with a large unknown field logs an update line of bounded
// length, not its whole form (each unknown byte prints as a number of its own), and still counts.
TEST(CodecNegotiationTest, APaddedDecodingLogsABoundedLine) {
  MemoryOptions options;
  CodecNegotiation negotiation(options, [] { return 16 * kGiB; });
  std::vector<std::uint8_t> encoded;
  // The padding is 1 << 20, that is 1,048,576 bytes, far above the 4096 bytes of the record's form
  // that text() lets through.
  base::proto::testing::append_unknown_field(encoded, 900, 1 << 20);
  auto padded =
      base::proto::parse_from_bytes<vqz::SupportedDecoding>(std::span<const std::uint8_t>(encoded));
  ASSERT_TRUE(padded);
  // Set after parsing, because the encoded bytes hold nothing but the padding.
  padded->ability_vp9 = 1;
  padded->ability_av1 = 1;
  padded->prefer = Prefer::VP9;
  LogCapture::get().take();

  negotiation.encoder_update_format(PeerDecodingUpdate::update(7, *padded));
  const auto lines = LogCapture::get().take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("update:Update(7, SupportedDecoding { "))
      << lines[0].substr(0, 200);
  // A record cut at 4096 bytes plus the short text around it stays well below 8192, while the
  // uncut form would run past a million characters.
  EXPECT_LT(lines[0].size(), 8192u);
  // VP9 can come only from the peer's preference here: with 16 GiB and AV1 decodable, an automatic
  // choice would be AV1.
  EXPECT_EQ(lines[2], "connection count: 1, used preference: VP9, encoder: VP9");
}

TEST(CodecNegotiationTest, FallbackNamesWhatIsEncoded) {
  MemoryOptions options;
  CodecNegotiation negotiation(options, [] { return 16 * kGiB; });
  negotiation.encoder_update_format(PeerDecodingUpdate::update(1, decoding_of({1, 1})));
  // The fallback must start from AV1, or there would be no change to see in the format or the log.
  ASSERT_EQ(negotiation.negotiated_codec(), CodecFormat::kAV1);
  LogCapture::get().take();

  // The AV1 encoder could not be built: the video service falls back to VP9.
  negotiation.encoder_set_fallback(VpxEncoderConfig{1920, 1080, 1.0f, VpxCodecId::kVP9, {}});
  EXPECT_EQ(negotiation.negotiated_codec(), CodecFormat::kVP9);
  EXPECT_EQ(LogCapture::get().take(), std::vector<std::string>{"codec fallback: AV1 -> VP9"});
  // The format is VP9 already, so repeating the fallback changes nothing and must not log a second
  // line.
  negotiation.encoder_set_fallback(VpxEncoderConfig{1920, 1080, 1.0f, VpxCodecId::kVP9, {}});
  EXPECT_TRUE(LogCapture::get().take().empty());

  // The next negotiation may choose AV1 again.
  negotiation.encoder_update_format(PeerDecodingUpdate::check());
  // The fallback replaces only the current format. The peer table still holds the able peer, so
  // choosing again leads back to AV1.
  EXPECT_EQ(negotiation.negotiated_codec(), CodecFormat::kAV1);
}

// I444 needs the agreement of the whole table: a single peer that prefers I420, lacks the codec's
// I444 or sent no ability record turns it off. Only the codec of the config passed in counts, so a
// peer with I444 for VP9 alone gives true for a VP9 config and false for an AV1 one.
TEST(CodecNegotiationTest, I444Decision) {
  auto peer = [](bool prefer_i444, std::optional<vqz::CodecAbility> ability) {
    vqz::SupportedDecoding decoding;
    decoding.ability_vp9 = 1;
    decoding.prefer_chroma = prefer_i444 ? vqz::Chroma::I444 : vqz::Chroma::I420;
    // Without an ability the optional record stays unset, which is a different input from a record
    // whose flags are all false.
    if (ability) decoding.i444 = *ability;
    return decoding;
  };
  vqz::CodecAbility both;
  both.vp9 = true;
  both.av1 = true;
  vqz::CodecAbility vp9_only;
  vp9_only.vp9 = true;
  const EncoderConfig vp9 = VpxEncoderConfig{640, 480, 1.0f, VpxCodecId::kVP9, {}};
  const EncoderConfig vp8 = VpxEncoderConfig{640, 480, 1.0f, VpxCodecId::kVP8, {}};
  const EncoderConfig av1 = AomEncoderConfig{640, 480, 1.0f, {}};
  struct Case {
    const char* name;
    std::vector<vqz::SupportedDecoding> peers;
    EncoderConfig config;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, av1, false},
      {"all prefer and decode, VP9", {peer(true, both), peer(true, both)}, vp9, true},
      {"all prefer and decode, AV1", {peer(true, both)}, av1, true},
      {"VP8 never", {peer(true, both)}, vp8, false},
      {"one prefers I420", {peer(true, both), peer(false, both)}, vp9, false},
      {"one cannot decode AV1 I444", {peer(true, both), peer(true, vp9_only)}, av1, false},
      {"VP9 I444 without AV1 I444", {peer(true, vp9_only)}, vp9, true},
      {"no ability record", {peer(true, std::nullopt)}, vp9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOptions options;
    // The machine's own memory size may be used here, because the answer rests on the peers'
    // records and the given config, not on the negotiated format.
    CodecNegotiation negotiation(options);
    // The ids must differ, or a later peer would replace an earlier one and the mixed cases would
    // test one peer only.
    for (std::size_t i = 0; i < c.peers.size(); ++i)
      negotiation.encoder_update_format(
          PeerDecodingUpdate::update(static_cast<std::int32_t>(i), c.peers[i]));
    EXPECT_EQ(negotiation.encoder_use_i444(c.config), c.expected);
  }
}

// Logins, option changes and departures on many connection threads while video threads read
// the choice: every reader sees a format we can encode, and the table ends as the last updates
// left it.
TEST(CodecNegotiationTest, ConcurrentUpdatesAndReaders) {
  MemoryOptions options;
  CodecNegotiation negotiation(options, [] { return 16 * kGiB; });
  std::atomic<bool> done{false};
  // Atomic because both readers may add to it at the same time.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      const EncoderConfig av1 = AomEncoderConfig{640, 480, 1.0f, {}};
      while (!done) {
        const CodecFormat format = negotiation.negotiated_codec();
        if (format != CodecFormat::kVP8 && format != CodecFormat::kVP9 &&
            format != CodecFormat::kAV1)
          ++bad;
        // The result is dropped on purpose, as it changes with the writers' progress; the call is
        // there to read the peer table while they alter it.
        negotiation.encoder_use_i444(av1);
      }
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each writer has a range of its own, such as 30000 to 30049 for t = 3, so no thread
        // removes another's peers and the final table is predictable.
        const std::int32_t id = t * 10000 + i % 50;
        negotiation.encoder_update_format(
            PeerDecodingUpdate::update(id, decoding_of({1, 1, i % 3 ? Prefer::AV1 : Prefer::VP9})));
        // Odd rounds remove the peer they just added. As 50 is even, i and i % 50 are both odd or
        // both even, so the peers with even ids stay until the sweep after the loop.
        if (i % 2) negotiation.encoder_update_format(PeerDecodingUpdate::remove(id));
        if (i % 7 == 0)
          negotiation.encoder_set_fallback(VpxEncoderConfig{640, 480, 1.0f, VpxCodecId::kVP9, {}});
      }
      // Every thread's peers leave.
      for (int i = 0; i < 50; ++i)
        negotiation.encoder_update_format(PeerDecodingUpdate::remove(t * 10000 + i));
    });
  // The writers are joined before `done` is set, so that the readers overlap with all of their
  // updates. Joining the readers before setting `done` would wait forever, since their loop ends
  // only on that flag.
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  // One more choice after all threads have ended, on a table that must now be empty: hence VP9 and
  // no I444.
  negotiation.encoder_update_format(PeerDecodingUpdate::check());
  EXPECT_EQ(negotiation.negotiated_codec(), CodecFormat::kVP9);
  EXPECT_FALSE(negotiation.encoder_use_i444(AomEncoderConfig{640, 480, 1.0f, {}}));
  LogCapture::get().take();
}

// Sizes beyond the largest common ones scale on: 15360x8640 has four times the pixels of 7680x4320
// and gets 4 × 12000 = 48000. Tiny sizes reach 0, which callers have to expect. The last check
// uses 65536 × 65536 = 2^32, which is 0 in 32 bits.
TEST(CodecRatesTest, BaseBitrate) {
  struct Case {
    std::uint32_t w, h, kbps;
  };
  const Case cases[] = {
      {1920, 1080, 2073}, {2560, 1600, 3333},   {656, 600, 513}, {640, 480, 400},
      {1366, 768, 1100},  {7680, 4320, 12000},  {1, 1, 0},       {0, 0, 0},
      {3840, 2160, 5000}, {15360, 8640, 48000},
  };
  for (const auto& c : cases) EXPECT_EQ(base_bitrate(c.w, c.h), c.kbps) << c.w << "x" << c.h;
  // A product past 32 bits wraps like the 32-bit product it is, and never crashes.
  EXPECT_EQ(base_bitrate(65536, 65536), 0u);
}

// Values between the ends are rounded to the nearest whole quantizer. For libvpx at 0.5, a quarter
// of the way from {36, 56} to {0, 37}, the minimum is 36 - 9 = 27 and the maximum 56 - 4.75 =
// 51.25, so 51. At 1.0 the maximum is 46.5, which becomes 47.
TEST(CodecRatesTest, QuantizerRangeAndTargetBitrate) {
  struct Case {
    float ratio;
    QuantizerRange vpx, aom;
  };
  // NaN compares false with any number, so it can slip through range checks; it has to give the
  // worst range, like a ratio of 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1.0f, {18, 47}, {15, 35}}, {0.5f, {27, 51}, {19, 40}},  {0.0f, {36, 56}, {24, 45}},
      {2.0f, {0, 37}, {5, 25}},   {40.0f, {0, 37}, {5, 25}},   {-3.0f, {36, 56}, {24, 45}},
      {nan, {36, 56}, {24, 45}},  {0.67f, {24, 50}, {18, 38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(quantizer_range(c.ratio, CodecFamily::kVpx), c.vpx);
    EXPECT_EQ(quantizer_range(c.ratio, CodecFamily::kAom), c.aom);
  }
  EXPECT_EQ(target_bitrate(1920, 1080, 1.0f), 2073u);
  // 2073 × 0.5 is 1036.5, and the fraction is cut off.
  EXPECT_EQ(target_bitrate(1920, 1080, 0.5f), 1036u);
  EXPECT_EQ(target_bitrate(1920, 1080, 2.0f), 4146u);
  EXPECT_EQ(target_bitrate(1920, 1080, -1.0f), 0u);
  // Converting a float beyond the range of the integer type is undefined in C++, so the rate has
  // to be limited before the conversion.
  EXPECT_EQ(target_bitrate(1920, 1080, 1e30f), std::numeric_limits<std::uint32_t>::max());
}

// The smallest limit wins and is then brought down to a power of two. With 128 idle CPUs and 40
// GiB, the CPUs allow 64 and the memory 40 / 2 = 20, which gives 16. Half of 15 CPUs counts as 7
// and gives 4. A load above the CPU count, or zeros throughout, still gives 1 thread.
TEST(CodecThreadsTest, ThreadCount) {
  struct Case {
    std::uint32_t cpus;
    double load;
    std::uint64_t memory;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {8, 1.0, 16 * kGiB, 4},    {6, 0.5, 64 * kGiB, 2},   {4, 0.0, kGiB + kGiB / 2, 1},
      {1, 0.0, 64 * kGiB, 1},    {16, 30.0, 64 * kGiB, 1}, {256, 0.0, 1024 * kGiB, 64},
      {128, 0.0, 40 * kGiB, 16}, {15, 0.0, 64 * kGiB, 4},  {0, 0.0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_count_for({c.cpus, c.load, c.memory}), c.threads)
        << c.cpus << " cpus, load " << c.load << ", " << c.memory / kGiB << " GiB";
  // This machine's figures give a power of two in range.
  const std::uint32_t here = encoder_thread_count();
  // A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 is 4. Zero would pass that test
  // too, which is why the lower bound is checked as well.
  EXPECT_TRUE(here >= 1 && here <= 64 && (here & (here - 1)) == 0) << here;
}

// The kernel takes a quota of up to 2^44 - 1 µs over a period of 1 ms: that grants more CPUs
// than a u32 counts, and stays the most there are instead of wrapping to a few.
TEST(CodecThreadsTest, CpusOfQuota) {
  struct Case {
    double quota, period;
    std::optional<std::uint32_t> cpus;
  };
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  // 150000 per 100000 is 1.5 CPUs and rounds up to 2. The rows around 2^32 test the edge:
  // 4294967295 CPUs just fit a u32, and one more must stay at that maximum.
  const Case cases[] = {
      {150000, 100000, 2u},
      {50000, 100000, 1u},
      {0, 100000, std::nullopt},
      {-1, 100000, std::nullopt},
      {100000, 0, std::nullopt},
      {4294967295.0 * 1000, 1000, kMost},
      {4294967296.0 * 1000, 1000, kMost},
      {17592186044415.0, 1000, kMost},
      {1e300, 1, kMost},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpus_of_quota(c.quota, c.period), c.cpus) << c.quota << " per " << c.period;
}

TEST(CodecConfigTest, ConfigForNegotiatedFormat) {
  struct Case {
    CodecFormat negotiated;
    bool record;
    const char* text;
  };
  const Case cases[] = {
      {CodecFormat::kVP8, false,
       "VPX(VpxEncoderConfig { width: 1366, height: 768, quality: 1.5, codec: VP8, "
       "keyframe_interval: None })"},
      {CodecFormat::kVP9, true,
       "VPX(VpxEncoderConfig { width: 1366, height: 768, quality: 1.5, codec: VP9, "
       "keyframe_interval: Some(240) })"},
      {CodecFormat::kAV1, false,
       "AOM(AomEncoderConfig { width: 1366, height: 768, quality: 1.5, keyframe_interval: None })"},
      {CodecFormat::kH264, false,
       "VPX(VpxEncoderConfig { width: 1366, height: 768, quality: 1.5, codec: VP9, "
       "keyframe_interval: None })"},
      {CodecFormat::kUnknown, true,
       "VPX(VpxEncoderConfig { width: 1366, height: 768, quality: 1.5, codec: VP9, "
       "keyframe_interval: Some(240) })"},
  };
  // Comparing the printed form checks the chosen variant, its codec and all its fields at once,
  // and the text format along with them.
  for (const auto& c : cases)
    EXPECT_EQ(encoder_config_text(encoder_config_for(1366, 768, 1.5f, c.record, c.negotiated)),
              c.text);
  // A whole quality keeps its decimal, "1.0", where a default stream output would print "1".
  EXPECT_EQ(encoder_config_text(AomEncoderConfig{1, 2, 1.0f, {}}),
            "AOM(AomEncoderConfig { width: 1, height: 2, quality: 1.0, keyframe_interval: None })");
}

TEST(CodecConfigTest, SupportedEncodingMatchesTheEncoders) {
  const vqz::SupportedEncoding encoding = supported_encoding();
  EXPECT_TRUE(encoding.vp8);
  EXPECT_TRUE(encoding.av1);
  EXPECT_FALSE(encoding.h264);
  EXPECT_FALSE(encoding.h265);
  // The I444 record is optional, so it must be present before the checks below read through it.
  ASSERT_TRUE(encoding.i444.has_value());
  EXPECT_TRUE(encoding.i444->vp9);
  EXPECT_TRUE(encoding.i444->av1);
  // Agrees with encoder_use_i444, which answers false for a VP8 config.
  EXPECT_FALSE(encoding.i444->vp8);
  EXPECT_FALSE(encoding.i444->h264);
}

// Video services build, use and drop their encoders on threads of their own, all at once
// when a switch rebuilds every run.
TEST(CodecEncodersTest, BuiltAndDroppedOnSeveralThreadsAtOnce) {
  const std::vector<EncoderConfig> configs = {
      VpxEncoderConfig{64, 48, 1.0f, VpxCodecId::kVP8, {}},
      VpxEncoderConfig{64, 48, 1.0f, VpxCodecId::kVP9, 240u},
      AomEncoderConfig{64, 48, 1.0f, {}},
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // The thread number shifts the sequence, so different codecs are being built and dropped
        // at the same moment.
        const EncoderConfig& config = configs[static_cast<std::size_t>(t + round) % configs.size()];
        // An odd sum asks for I444, except for VP8. Sums 1 and 4 both select VP9, once with I444
        // and once without; 5 and 2 do the same for AV1.
        const bool i444 =
            (t + round) % 2 == 1 && encoder_config_format(config) != CodecFormat::kVP8;
        auto encoder = encoder_new(config, i444);
        if (!encoder) {
          // Counted rather than asserted in the thread; there is no encoder to use, so the round
          // ends here.
          ++failures;
          continue;
        }
        const YuvLayout layout = (*encoder)->yuv_layout();
        // Three planes of full luma size are what I444 needs, and more than 4:2:0 reads. The fill
        // value changes with the round and peaks at 39 × 5 = 195, within a byte.
        std::vector<std::uint8_t> yuv(layout.stride[0] * layout.h * 3,
                                      static_cast<std::uint8_t>(round * 5));
        for (int frame = 0; frame < 3; ++frame) {
          auto encoded = (*encoder)->encode_to_video_frame(EncodeInput::from_yuv(yuv), frame * 33);
          // A frame dropped by rate control is a normal outcome and is told apart from a failure
          // by its exact text.
          if (!encoded && encoded.error().message() != kVpxNoOutput) ++failures;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  LogCapture::get().take();
}

TEST(EncodeFailuresTest, RebuildsOnceThenFallsBackOrEnds) {
  using Action = EncodeFailures::Action;
  // Both errors are declared before the tables because the steps keep pointers to them.
  const base::Error failed("Failed to encode: errcode=1 somewhere");
  const base::Error no_output{std::string(kVpxNoOutput)};
  // A null error stands for a successful encode, as record() expects.
  struct Step {
    const base::Error* error;
    CodecFormat format;
    Action action;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // AV1 still has VP9 to fall back to, whereas an encoder that is VP9 already has no further step
  // but the end.
  const auto F = CodecFormat::kAV1;
  const auto N = CodecFormat::kVP9;
  // The third failure in a row brings an action, and the count then starts over: in the AV1 case
  // the actions come at failures 3, 6 and 9. The rebuild is granted once per run, so in the VP9
  // case the success after it does not earn another, and the next full streak ends the run.
  const std::vector<Case> cases = {
      {"dropped frames are no failures",
       {{&no_output, F, Action::kGoOn},
        {&no_output, F, Action::kGoOn},
        {&no_output, F, Action::kGoOn},
        {&no_output, F, Action::kGoOn}}},
      {"a success ends the streak",
       {{&failed, F, Action::kGoOn},
        {&failed, F, Action::kGoOn},
        {nullptr, F, Action::kGoOn},
        {&failed, F, Action::kGoOn},
        {&failed, F, Action::kGoOn}}},
      {"a dropped frame neither counts nor ends the streak",
       {{&failed, F, Action::kGoOn},
        {&no_output, F, Action::kGoOn},
        {&failed, F, Action::kGoOn},
        {&failed, F, Action::kRebuild}}},
      {"AV1: rebuild, then VP9, then the end",
       {{&failed, F, Action::kGoOn},
        {&failed, F, Action::kGoOn},
        {&failed, F, Action::kRebuild},
        {&failed, F, Action::kGoOn},
        {&failed, F, Action::kGoOn},
        {&failed, F, Action::kFallBackToVp9},
        {&failed, N, Action::kGoOn},
        {&failed, N, Action::kGoOn},
        {&failed, N, Action::kEnd}}},
      {"VP9: rebuild, then the end",
       {{&failed, N, Action::kGoOn},
        {&failed, N, Action::kGoOn},
        {&failed, N, Action::kRebuild},
        {nullptr, N, Action::kGoOn},
        {&failed, N, Action::kGoOn},
        {&failed, N, Action::kGoOn},
        {&failed, N, Action::kEnd}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since the rebuild and fallback already used up are remembered
    // for the object's whole life.
    EncodeFailures failures;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(failures.record(c.steps[i].error, c.steps[i].format), c.steps[i].action)
          << "step " << i;
  }
  EncodeFailures failures;
  // One failure is enough for end_error() to have its text; the run need not have reached kEnd.
  failures.record(&failed, N);
  EXPECT_EQ(failures.end_error().message(),
            "encoder keeps failing: Failed to encode: errcode=1 somewhere");
}

}  // namespace
}  // namespace pixora::common
