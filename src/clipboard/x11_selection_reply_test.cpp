#include "src/clipboard/x11_selection_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "src/clipboard/x11_clipboard.h"

namespace libquorvane::clipboard {
namespace {

constexpr std::uint32_t kIncr = 400;        // as interned by the access layer
constexpr std::uint32_t kUtf8String = 401;  // UTF8_STRING
constexpr std::uint32_t kPngAtom = 402;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A property reply as the test writes it: type, format, bytes, bytes left out.
struct Reply {
  std::uint32_t type = kUtf8String;
  std::uint8_t format = 8;
  std::string bytes;
  std::uint32_t bytes_after = 0;
};

Reply incr_announce(std::uint32_t size) {
  std::string value(4, '\0');
  std::memcpy(value.data(), &size, 4);
  return {kIncr, 32, value, 0};
}

X11Property property_of(const Reply& r) {
  return {r.type,
          r.format,
          {reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size()},
          r.bytes_after};
}

// Feeds the replies of one conversion the way the access layer does; the value or the failure.
base::Result<X11Value> run(const std::vector<Reply>& replies, std::size_t limit) {
  X11Transfer transfer(kIncr, limit);
  auto state = transfer.begin(property_of(replies.at(0)));
  for (std::size_t i = 1; state && *state == X11Transfer::State::kMoreChunks; ++i) {
    if (i == replies.size()) return base::make_error("the clipboard owner stopped sending");
    state = transfer.add_chunk(property_of(replies[i]));
  }
  if (!state) return std::unexpected(state.error());
  return transfer.take();
}

TEST(X11SelectionReplyTest, RepliesOfOneConversionBecomeItsContentWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t limit;
    std::optional<std::string> content;  // none: fails with `error`
    std::string error = {};
    std::uint32_t type = kUtf8String;
  };
  const Case cases[] = {
      {"whole value", {{kUtf8String, 8, "hello"}}, 64, "hello"},
      {"no such property", {{kX11AtomNone, 0, ""}}, 64, "", {}, kX11AtomNone},
      {"exactly the limit", {{kUtf8String, 8, "12345678"}}, 8, "12345678"},
      {"one byte past the limit", {{kUtf8String, 8, "123456789"}}, 8, {}, "content too large"},
      {"bytes left out", {{kUtf8String, 8, "1234", 1}}, 64, {}, "content too large"},
      {"incr in chunks",
       {incr_announce(4), {kUtf8String, 8, "ab"}, {kUtf8String, 8, "cd"}, {kUtf8String, 8, ""}},
       64,
       "abcd"},
      {"incr with only the empty chunk", {incr_announce(0), {kUtf8String, 8, ""}}, 64, ""},
      {"incr ends at the first empty chunk",
       {incr_announce(9), {kUtf8String, 8, "ab"}, {kUtf8String, 8, ""}, {kUtf8String, 8, "zz"}},
       64,
       "ab"},
      {"incr type from the first chunk",
       {incr_announce(2), {kPngAtom, 8, "ab"}, {kUtf8String, 32, ""}},
       64,
       "ab",
       {},
       kPngAtom},
      {"incr up to the limit",
       {incr_announce(8), {kUtf8String, 8, "abcd"}, {kUtf8String, 8, "efgh"}, {kUtf8String, 8, ""}},
       8,
       "abcdefgh"},
      {"incr chunk beyond the limit",
       {incr_announce(8), {kUtf8String, 8, "abcd"}, {kUtf8String, 8, "efghi"}},
       8,
       {},
       "content too large"},
      {"incr chunk with bytes left out",
       {incr_announce(8), {kUtf8String, 8, "ab", 4}},
       64,
       {},
       "content too large"},
      {"incr announcing more than the limit", {incr_announce(65)}, 64, {}, "content too large"},
      {"incr announced by a short value", {{kIncr, 8, "\x01"}, {kUtf8String, 8, ""}}, 64, ""},
      {"incr owner that stops",
       {incr_announce(4), {kUtf8String, 8, "ab"}},
       64,
       {},
       "the clipboard owner stopped sending"},
  };
  for (const auto& c : cases) {
    auto got = run(c.replies, c.limit);
    if (c.content) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->bytes, bytes_of(*c.content)) << c.name;
      EXPECT_EQ(got->type, c.type) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(X11SelectionReplyTest, RequestLengthCoversTheRestOfTheLimitAndAChunkOnlyFollowsIncr) {
  X11Transfer whole(kIncr, kX11ReadLimit);
  EXPECT_EQ(whole.next_request_length(), kX11ReadLimit / 4 + 1);
  X11Transfer small(kIncr, 16);
  ASSERT_TRUE(small.begin(property_of(incr_announce(10))));
  ASSERT_TRUE(small.add_chunk(property_of({kUtf8String, 8, "0123456789"})));
  EXPECT_EQ(small.next_request_length(), 2u);  // 6 bytes left: one unit and one more
  ASSERT_TRUE(small.add_chunk(property_of({kUtf8String, 8, "012345"})));
  EXPECT_EQ(small.next_request_length(), 1u);

  X11Transfer plain(kIncr, 16);
  ASSERT_TRUE(plain.begin(property_of({kUtf8String, 8, "x"})));
  EXPECT_FALSE(plain.add_chunk(property_of({kUtf8String, 8, "y"})));
  EXPECT_FALSE(plain.begin(property_of({kUtf8String, 8, "x"})));

  // After a failure the transfer takes nothing more.
  X11Transfer failed(kIncr, 4);
  ASSERT_TRUE(failed.begin(property_of(incr_announce(1))));
  EXPECT_FALSE(failed.add_chunk(property_of({kUtf8String, 8, "12345"})));
  EXPECT_FALSE(failed.add_chunk(property_of({kUtf8String, 8, ""})));
}

// An INCR transfer as large as the read limit, in chunks larger than our own owner sends.
TEST(X11SelectionReplyTest, AnIncrTransferReachesTheReadLimitAndNotOneByteMore) {
  const std::vector<std::uint8_t> chunk(3 * 1024 * 1024 + 1, 0x5a);
  X11Property piece{kPngAtom, 8, chunk, 0};
  X11Transfer transfer(kIncr, kX11ReadLimit);
  ASSERT_TRUE(transfer.begin(property_of(incr_announce(kX11ReadLimit))));
  std::size_t sent = 0;
  while (sent + chunk.size() <= kX11ReadLimit) {
    ASSERT_EQ(transfer.add_chunk(piece).value(), X11Transfer::State::kMoreChunks);
    sent += chunk.size();
  }
  std::vector<std::uint8_t> rest(kX11ReadLimit - sent, 0x5a);
  ASSERT_TRUE(transfer.add_chunk({kPngAtom, 8, rest, 0}));
  EXPECT_EQ(transfer.next_request_length(), 1u);
  std::uint8_t one = 0x5a;
  X11Transfer copy = transfer;
  auto over = copy.add_chunk({kPngAtom, 8, {&one, 1}, 0});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "content too large");
  ASSERT_EQ(transfer.add_chunk({kPngAtom, 8, {}, 0}).value(), X11Transfer::State::kComplete);
  auto value = transfer.take();
  EXPECT_EQ(value.bytes.size(), kX11ReadLimit);
  EXPECT_EQ(value.bytes, std::vector<std::uint8_t>(kX11ReadLimit, 0x5a));
}

X11Value atoms_value(std::uint8_t format, std::vector<std::uint32_t> atoms, std::size_t extra) {
  X11Value value{kX11AtomAtom, format, {}};
  value.bytes.resize(atoms.size() * 4);
  if (!atoms.empty()) std::memcpy(value.bytes.data(), atoms.data(), value.bytes.size());
  value.bytes.insert(value.bytes.end(), extra, 0x7f);
  return value;
}

TEST(X11SelectionReplyTest, TargetsAreAtomsOfFormat32Only) {
  struct Case {
    const char* name;
    X11Value value;
    std::optional<std::vector<std::uint32_t>> atoms;
  };
  const Case cases[] = {
      {"list", atoms_value(32, {kUtf8String, kPngAtom, 77}, 0),
       std::vector<std::uint32_t>{kUtf8String, kPngAtom, 77}},
      {"trailing piece", atoms_value(32, {kUtf8String, kPngAtom, 77}, 1),
       std::vector<std::uint32_t>{kUtf8String, kPngAtom, 77}},
      {"shorter than an atom", atoms_value(32, {}, 3), std::vector<std::uint32_t>{}},
      {"None left out", atoms_value(32, {0, kUtf8String, 0}, 0),
       std::vector<std::uint32_t>{kUtf8String}},
      {"nothing offered", X11Value{kX11AtomNone, 0, {}}, std::vector<std::uint32_t>{}},
      {"format 8", atoms_value(8, {kUtf8String, kPngAtom, 77}, 0), std::nullopt},
      {"format 16", atoms_value(16, {kUtf8String}, 0), std::nullopt},
      {"format 8 odd length", atoms_value(8, {kUtf8String}, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_targets(c.value);
    if (c.atoms) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.atoms) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "the owner sent a bad target list") << c.name;
    }
  }
}

TEST(X11SelectionReplyTest, ValuesBecomeEntriesTextsOnlyAsUtf8) {
  const FormatRequest text{ReadFormat::kText, {}};
  const FormatRequest html{ReadFormat::kHtml, {}};
  const FormatRequest svg{ReadFormat::kSvg, {}};
  const FormatRequest png{ReadFormat::kPng, {}};
  const FormatRequest rgba{ReadFormat::kRgba, {}};
  const FormatRequest owner{ReadFormat::kSpecial, std::string(kOwnerFormat)};
  struct Case {
    const char* name;
    FormatRequest request;
    std::uint32_t type;
    std::string bytes;
    ClipboardEntry entry;
  };
  const Case cases[] = {
      {"utf-8 text", text, kUtf8String, "gr\xc3\xbc\xc3\x9f", TextEntry{"gr\xc3\xbc\xc3\x9f"}},
      {"text not utf-8", text, kUtf8String, "caf\xe9", AbsentEntry{}},
      {"text cut inside a character", text, kUtf8String, "gr\xc3", AbsentEntry{}},
      {"surrogate", text, kUtf8String, "\xed\xa0\x80", AbsentEntry{}},
      {"latin-1 string", text, kX11AtomString, "caf\xe9\xff", TextEntry{"caf\xc3\xa9\xc3\xbf"}},
      {"string already utf-8", text, kX11AtomString, "\xc3\xa9", TextEntry{"\xc3\xa9"}},
      {"latin-1 string as html", html, kX11AtomString, "<b>\xe9</b>", HtmlEntry{"<b>\xc3\xa9</b>"}},
      {"html not utf-8", html, kUtf8String, "<b>\xe9</b>", AbsentEntry{}},
      {"svg not utf-8", svg, kPngAtom, "<svg>\x80", AbsentEntry{}},
      {"text under another type", text, kX11AtomAtom, "abcd", TextEntry{"abcd"}},
      {"png whatever the type", png, kX11AtomString, "\x89PNG\xe9",
       PngEntry{bytes_of("\x89PNG\xe9")}},
      {"special raw", owner, kX11AtomString, "\x01\xe9",
       SpecialEntry{std::string(kOwnerFormat), bytes_of("\x01\xe9")}},
      {"rgba never", rgba, kPngAtom, "abcd", AbsentEntry{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x11_entry_from_value(c.request, X11Value{c.type, 8, bytes_of(c.bytes)}), c.entry)
        << c.name;
  }
}

// A character split between two chunks is whole in the content.
TEST(X11SelectionReplyTest, ACharacterSplitBetweenChunksIsWholeInTheText) {
  auto value = run({incr_announce(4),
                    {kUtf8String, 8, "a\xe2\x82"},
                    {kUtf8String, 8, "\xac"},
                    {kUtf8String, 8, ""}},
                   64);
  ASSERT_TRUE(value);
  EXPECT_EQ(x11_entry_from_value({ReadFormat::kText, {}}, std::move(*value)),
            ClipboardEntry(TextEntry{"a\xe2\x82\xac"}));
}

}  // namespace
}  // namespace libquorvane::clipboard
