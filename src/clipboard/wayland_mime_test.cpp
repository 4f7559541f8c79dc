/*
 * Tests the choice of a type from an offer, the limits of the offer list, the conversion of
 * received bytes and the building of an outgoing offer. The functions are called directly with
 * literal data and a counting PNG encoder, so no Wayland connection is needed. The choice is
 * driven by a table, and outgoing offers are compared as a map from type to content.
 */
#include "src/clipboard/wayland_mime.h"

#include <gtest/gtest.h>

namespace libquorvane::clipboard {
namespace {

// The text request used by the first and third tests; the special name stays empty because only
// kSpecial reads it.
FormatRequest text{ReadFormat::kText, {}};

TEST(WaylandMimeTest, TheBestOfferedTypeIsChosenAndUnfitOnesNever) {
  struct Case {
    FormatRequest request;
    std::vector<std::string> offered;
    std::optional<std::string> chosen;
  };
  const FormatRequest html{ReadFormat::kHtml, {}};
  const FormatRequest rtf{ReadFormat::kRtf, {}};
  const FormatRequest rgba{ReadFormat::kRgba, {}};
  const FormatRequest png{ReadFormat::kPng, {}};
  const FormatRequest svg{ReadFormat::kSvg, {}};
  const FormatRequest owner{ReadFormat::kSpecial, std::string(kOwnerFormat)};
  // The text rows remove the best candidate step by step to show the whole ranking, with offers
  // listed out of order so that position alone cannot explain the result. The mixed-case rows
  // expect the offered spelling back, not a lower-cased one.
  const Case cases[] = {
      {text,
       {"STRING", "TEXT", "text/plain", "UTF8_STRING", "text/plain;charset=utf-8"},
       "text/plain;charset=utf-8"},
      {text, {"STRING", "text/plain", "UTF8_STRING"}, "UTF8_STRING"},
      {text, {"TEXT", "text/plain"}, "text/plain"},
      {text, {"STRING", "TEXT"}, "TEXT"},
      {text, {"Text/Plain; Charset=\"UTF-8\""}, "Text/Plain; Charset=\"UTF-8\""},
      {text, {"text/plain;charset=utf-16", "text/plain;charset=iso-8859-1"}, std::nullopt},
      {text, {"text/plain-ish", "text/", "/plain", "", "text/uri-list"}, std::nullopt},
      {html, {"text/html;charset=utf-16", "text/html"}, "text/html"},
      {rtf, {"application/rtf", "text/rtf"}, "text/rtf"},
      {rtf, {"application/rtf"}, "application/rtf"},
      {rgba, {"image/png", "image/bmp", "image/x-rgba"}, std::nullopt},
      {png, {"image/jpeg", "IMAGE/PNG"}, "IMAGE/PNG"},
      {svg, {"image/svg+xml"}, "image/svg+xml"},
      {owner, {"dyn.com.quorvane.OWNER", "dyn.com.quorvane.owner"}, "dyn.com.quorvane.owner"},
      {{ReadFormat::kSpecial, ""}, {""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row by its first offered type; front() on an empty vector would be
    // undefined, hence the check.
    SCOPED_TRACE(c.offered.empty() ? "" : c.offered.front());
    EXPECT_EQ(choose_read_mime(c.request, c.offered), c.chosen);
  }
}

TEST(WaylandMimeTest, AnOfferKeepsEachTypeOnceAndStopsAtItsLimits) {
  OfferedMimes offer;
  offer.add("text/plain");
  offer.add("text/plain");
  offer.add("");
  offer.add(std::string(kMimeLengthLimit + 1, 'x'));
  // The explicit length 3 is needed: built from the literal alone, the string would end before the
  // NUL and be a valid type "a".
  offer.add(std::string("a\0b", 3));
  EXPECT_EQ(offer.list(), (std::vector<std::string>{"text/plain"}));
  for (std::size_t i = 0; i < 2 * kOfferMimeLimit; ++i) offer.add("type/" + std::to_string(i));
  EXPECT_EQ(offer.list().size(), kOfferMimeLimit);
  // "text/plain" already takes one of the 256 places, so type/0 to type/254 fill the other 255 and
  // the last index is 256 - 2.
  EXPECT_EQ(offer.list().back(), "type/" + std::to_string(kOfferMimeLimit - 2));
}

TEST(WaylandMimeTest, ReceivedTextThatIsNotUtf8IsAbsentOtherBytesAreKept) {
  // The byte 0xff never occurs in valid UTF-8, so this fails as text but is ordinary data for PNG
  // and special formats.
  std::vector<std::uint8_t> bad{'a', 0xff, 'b'};
  EXPECT_EQ(entry_from_bytes(text, bad), ClipboardEntry(AbsentEntry{}));
  EXPECT_EQ(entry_from_bytes({ReadFormat::kSvg, {}}, bad), ClipboardEntry(AbsentEntry{}));
  EXPECT_EQ(entry_from_bytes({ReadFormat::kPng, {}}, bad), ClipboardEntry(PngEntry{bad}));
  EXPECT_EQ(entry_from_bytes({ReadFormat::kSpecial, "x"}, bad),
            ClipboardEntry(SpecialEntry{"x", bad}));
  EXPECT_EQ(entry_from_bytes(text, {0xc3, 0xa4}), ClipboardEntry(TextEntry{"ä"}));
}

// A map loses the order of the offer and would hide a repeated type, as the last one wins; the
// order is therefore checked separately on the first element.
std::map<std::string, std::string> as_map(const std::vector<OfferedFormat>& offer) {
  std::map<std::string, std::string> out;
  for (const auto& f : offer) out[f.mime] = std::string(f.data->begin(), f.data->end());
  return out;
}

TEST(WaylandMimeTest, EntriesAreOfferedUnderTheirTypesAPictureOnlyOnceAsPng) {
  int encoded = 0;
  PngEncoder encode = [&](const RgbaEntry&) {
    ++encoded;
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'E'});
  };
  RgbaEntry rgba{{1, 2, 3, 4}, 1, 1};
  // The order matters: one RGBA image stands before the PNG and one after it, to cover both
  // replacement and skipping. The special entries with an empty name and with a NUL must vanish,
  // as must the file list and the absent entry.
  std::vector<ClipboardEntry> entries{
      TextEntry{"t"},          HtmlEntry{"<h>"},
      RtfEntry{"{r}"},         RgbaEntry(rgba),
      PngEntry{{'P'}},         RgbaEntry(rgba),
      SvgEntry{"<svg/>"},      SpecialEntry{std::string(kOwnerFormat), {1}},
      SpecialEntry{"", {9}},   SpecialEntry{std::string("a\0b", 3), {9}},
      FileListEntry{{"/etc"}}, AbsentEntry{}};
  auto offer = offer_for_entries(entries, encode);
  EXPECT_EQ(as_map(offer), (std::map<std::string, std::string>{
                               {"text/plain;charset=utf-8", "t"},
                               {"text/plain", "t"},
                               {"UTF8_STRING", "t"},
                               {"STRING", "t"},
                               {"TEXT", "t"},
                               {"text/html", "<h>"},
                               {"text/rtf", "{r}"},
                               {"image/png", "P"},
                               {"image/svg+xml", "<svg/>"},
                               {std::string(kOwnerFormat), "\x01"},
                           }));
  EXPECT_EQ(offer.front().mime, "text/plain;charset=utf-8");
  EXPECT_EQ(encoded, 1);  // the first RGBA, before the PNG replaced it; never after

  // Nothing to offer for a file list alone.
  EXPECT_TRUE(offer_for_entries({FileListEntry{{"/etc/passwd"}}}, encode).empty());
}

}  // namespace
}  // namespace libquorvane::clipboard
