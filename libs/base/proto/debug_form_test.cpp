#include "libs/base/proto/debug_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace base::proto {
namespace {

// Records laid out the way the schema compiler lays them out, with their tables written by hand,
// so that the form is checked independently of the generated code.

enum class Color : int32_t { kText = 0, kImagePng = 22 };
constexpr EnumValueInfo kColorValues[] = {{"Text", 0}, {"ImagePng", 22}};
constexpr EnumTable kColorTable = {"ClipboardFormat", "vqz.ClipboardFormat", kColorValues};

struct PortForwardWindowUpdate {
  int32_t channel_id = 0;
  uint32_t add = 0;
  Extras extras;
  static const MessageTable& table();
};

struct Resolution {
  int32_t width = 0;
  int32_t height = 0;
  Extras extras;
  static const MessageTable& table();
  static const Resolution& default_instance() {
    static const Resolution instance;
    return instance;
  }
  bool operator==(const Resolution&) const = default;
};

struct Sample {
  SubMessage<Resolution> original_resolution;
  double scale = 0;
  std::string name;
  Bytes data;
  Color format = Color::kText;
  int64_t pts = 0;
  std::vector<int32_t> add;
  std::vector<Color> formats;
  std::vector<Resolution> resolutions;
  std::vector<std::string> args;
  Extras extras;
  static const MessageTable& table();
};

struct Choice {
  uint32_t case_number = 0;
  union Storage {
    Storage() {}
    ~Storage() {}
    Resolution resolution;
    uint64_t cancel;
    bool flag;
  } storage;
  Extras extras;
  static const MessageTable& table();
};

#define FIELD(type, member) static_cast<uint32_t>(offsetof(type, member))

constexpr FieldInfo kUpdateFields[] = {
    {"channel_id", "channelId", 1, FieldKind::kInt32, FieldLabel::kSingular, false, 0,
     FIELD(PortForwardWindowUpdate, channel_id)},
    {"add", "add", 2, FieldKind::kUint32, FieldLabel::kSingular, false, 0,
     FIELD(PortForwardWindowUpdate, add)},
};
constexpr uint8_t kUpdateIndex[] = {0, 1, 2};
constexpr MessageTable kUpdateTable = {"PortForwardWindowUpdate",
                                       "vqz.PortForwardWindowUpdate",
                                       kUpdateFields,
                                       nullptr,
                                       kUpdateIndex,
                                       FIELD(PortForwardWindowUpdate, extras),
                                       sizeof(PortForwardWindowUpdate),
                                       {},
                                       nullptr,
                                       nullptr};
const MessageTable& PortForwardWindowUpdate::table() { return kUpdateTable; }

constexpr FieldInfo kResolutionFields[] = {
    {"width", "width", 1, FieldKind::kInt32, FieldLabel::kSingular, false, 0,
     FIELD(Resolution, width)},
    {"height", "height", 2, FieldKind::kInt32, FieldLabel::kSingular, false, 0,
     FIELD(Resolution, height)},
};
constexpr MessageTable kResolutionTable = {"Resolution",
                                           "vqz.Resolution",
                                           kResolutionFields,
                                           nullptr,
                                           kUpdateIndex,
                                           FIELD(Resolution, extras),
                                           sizeof(Resolution),
                                           MessageOpsOf<Resolution>::factory(),
                                           nullptr,
                                           nullptr};
const MessageTable& Resolution::table() { return kResolutionTable; }

constexpr FieldInfo kSampleFields[] = {
    {"original_resolution", "originalResolution", 1, FieldKind::kMessage, FieldLabel::kSingular,
     false, 0, FIELD(Sample, original_resolution), &kResolutionTable},
    {"scale", "scale", 2, FieldKind::kDouble, FieldLabel::kSingular, false, 0,
     FIELD(Sample, scale)},
    {"name", "name", 3, FieldKind::kString, FieldLabel::kSingular, false, 0, FIELD(Sample, name)},
    {"data", "data", 4, FieldKind::kBytes, FieldLabel::kSingular, false, 0, FIELD(Sample, data)},
    {"format", "format", 5, FieldKind::kEnum, FieldLabel::kSingular, false, 0,
     FIELD(Sample, format), nullptr, &kColorTable},
    {"pts", "pts", 6, FieldKind::kInt64, FieldLabel::kSingular, false, 0, FIELD(Sample, pts)},
    {"add", "add", 7, FieldKind::kInt32, FieldLabel::kRepeated, true, 0, FIELD(Sample, add)},
    {"formats", "formats", 8, FieldKind::kEnum, FieldLabel::kRepeated, true, 0,
     FIELD(Sample, formats), nullptr, &kColorTable, &RepeatedEnumOf<Color>::kAccess},
    {"resolutions", "resolutions", 9, FieldKind::kMessage, FieldLabel::kRepeated, false, 0,
     FIELD(Sample, resolutions), &kResolutionTable},
    {"args", "args", 10, FieldKind::kString, FieldLabel::kRepeated, false, 0, FIELD(Sample, args)},
};
constexpr MessageTable kSampleTable = {
    "Sample",       "vqz.Sample", kSampleFields, nullptr, {}, FIELD(Sample, extras),
    sizeof(Sample), {},           nullptr,       nullptr};
const MessageTable& Sample::table() { return kSampleTable; }

constexpr FieldInfo kChoiceFields[] = {
    {"change_resolution", "changeResolution", 1, FieldKind::kMessage, FieldLabel::kOneofMember,
     false, 0, 0, &kResolutionTable},
    {"cancel", "cancel", 2, FieldKind::kUint64, FieldLabel::kOneofMember, false, 0, 0},
    {"auth_2fa", "auth2fa", 3, FieldKind::kBool, FieldLabel::kOneofMember, false, 0, 0},
};
constexpr OneofInfo kChoiceOneof = {"union", FIELD(Choice, case_number), FIELD(Choice, storage)};
constexpr uint8_t kChoiceIndex[] = {0, 1, 2, 3};
constexpr MessageTable kChoiceTable = {"ProcessRequest", "vqz.ProcessRequest",
                                       kChoiceFields,    &kChoiceOneof,
                                       kChoiceIndex,     FIELD(Choice, extras),
                                       sizeof(Choice),   {},
                                       nullptr,          nullptr};
const MessageTable& Choice::table() { return kChoiceTable; }

// A destination that fails at its n-th write.
class FailingSink final : public TextSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  bool write(std::string_view text) override {
    if (++writes_ >= fail_at_) return false;
    out.append(text);
    return true;
  }
  std::string out;
  int writes_after_failure() const { return writes_ - fail_at_; }

 private:
  int fail_at_;
  int writes_ = 0;
};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix);
}

constexpr std::string_view kNoExtras =
    "SpecialFields { unknown_fields: UnknownFields { fields: None }, cached_size: CachedSize { "
    "size: 0 } }";

TEST(DebugForm, CompactAndMultiLineRecord) {
  PortForwardWindowUpdate update;
  update.channel_id = 3;
  update.add = 65536;
  EXPECT_EQ(debug_string(update),
            "PortForwardWindowUpdate { channel_id: 3, add: 65536, "
            "special_fields: " +
                std::string(kNoExtras) + " }");
  EXPECT_EQ(debug_string(update, {.multi_line = true}),
            "PortForwardWindowUpdate {\n"
            "    channel_id: 3,\n"
            "    add: 65536,\n"
            "    special_fields: SpecialFields {\n"
            "        unknown_fields: UnknownFields {\n"
            "            fields: None,\n"
            "        },\n"
            "        cached_size: CachedSize {\n"
            "            size: 0,\n"
            "        },\n"
            "    },\n"
            "}");
  EXPECT_EQ(fmt::format("{}", update), debug_string(update));
  EXPECT_EQ(fmt::format("{:#}", update), debug_string(update, {.multi_line = true}));
}

TEST(DebugForm, UnknownFieldsAndCachedSize) {
  PortForwardWindowUpdate update;
  update.channel_id = 7;
  update.extras.mutable_unknown_fields().add_varint(99, 5);
  update.extras.set_cached_size(4);
  EXPECT_EQ(debug_string(update),
            "PortForwardWindowUpdate { channel_id: 7, add: 0, special_fields: SpecialFields { "
            "unknown_fields: UnknownFields { fields: Some({99: UnknownValues { fixed32: [], "
            "fixed64: [], varint: [5], length_delimited: [] }}) }, cached_size: CachedSize { "
            "size: 4 } } }");

  update.extras.mutable_unknown_fields().clear();
  EXPECT_NE(debug_string(update).find("fields: Some({})"), std::string::npos);

  update.extras.mutable_unknown_fields().add_length_delimited(2, std::string("\x01\xff", 2));
  update.extras.mutable_unknown_fields().add_fixed32(2, 10);
  EXPECT_NE(debug_string(update, {.lower_hex = true})
                .find("{2: UnknownValues { fixed32: [a], fixed64: [], varint: [], "
                      "length_delimited: [[1, ff]] }}"),
            std::string::npos);
}

TEST(DebugForm, NestedMessageFieldPresentAndAbsent) {
  Sample sample;
  std::string absent = debug_string(sample);
  EXPECT_TRUE(absent.starts_with("Sample { original_resolution: MessageField(None), ")) << absent;
  sample.original_resolution.mut();
  EXPECT_NE(debug_string(sample).find("original_resolution: MessageField(Some(Resolution { "
                                      "width: 0, height: 0, special_fields: " +
                                      std::string(kNoExtras) + " })), "),
            std::string::npos);
  EXPECT_NE(debug_string(sample, {.multi_line = true})
                .find("    original_resolution: MessageField(\n"
                      "        Some(\n"
                      "            Resolution {\n"
                      "                width: 0,\n"),
            std::string::npos);
}

TEST(DebugForm, ValuesByKind) {
  Sample sample;
  sample.name = "\t\"\xc3\xa9'";  // tab, double quote, e acute, single quote
  sample.data =
      Bytes(std::string_view("\x00"
                             "A\"\\\xff",
                             5));
  sample.format = static_cast<Color>(22);
  sample.pts = -1;
  sample.add = {1, -2};
  sample.formats = {Color::kImagePng, static_cast<Color>(5)};
  sample.resolutions.resize(1);
  sample.args = {"x"};
  const std::string text = debug_string(sample);
  EXPECT_NE(text.find(R"(name: "\t\"é'")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(data: b"\0A\"\\\xff")"), std::string::npos) << text;
  EXPECT_NE(text.find("format: ImagePng, pts: -1, add: [1, -2], formats: [ImagePng, 5], "
                      "resolutions: [Resolution { width: 0, height: 0, special_fields: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(args: ["x"])"), std::string::npos) << text;

  const std::string hex = debug_string(sample, {.lower_hex = true});
  EXPECT_NE(hex.find("pts: ffffffffffffffff, add: [1, fffffffe], formats: [ImagePng, 5]"),
            std::string::npos)
      << hex;

  sample.formats.clear();
  EXPECT_NE(debug_string(sample, {.multi_line = true}).find("    formats: [],\n"),
            std::string::npos);
}

TEST(DebugForm, StringEscapes) {
  Sample sample;
  const struct {
    std::string text;
    std::string form;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {std::string("\0\r\n\\", 4), R"("\0\r\n\\")"},
      {"\x7f", R"("\u{7f}")"},
      {"a\xcc\x81", R"("a\u{301}")"},                // combining acute accent
      {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
      {"\xc2\xa0", R"("\u{a0}")"},                   // no-break space
      {"\xef\xbf\xbe", R"("\u{fffe}")"},             // not a character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable emoji
      {"\xff", R"("\xff")"},                         // not UTF-8 at all
  };
  for (const auto& c : cases) {
    sample.name = c.text;
    const std::string text = debug_string(sample);
    EXPECT_NE(text.find("name: " + c.form + ","), std::string::npos) << text;
  }
}

TEST(DebugForm, IntegersUnderHexRequests) {
  PortForwardWindowUpdate update;
  update.channel_id = 255;
  auto channel = [&](DebugOptions o) {
    std::string text = debug_string(update, o);
    const size_t start = text.find("channel_id: ") + 12;
    return text.substr(start, text.find_first_of(",\n", start) - start);
  };
  EXPECT_EQ(channel({}), "255");
  EXPECT_EQ(channel({.lower_hex = true}), "ff");
  EXPECT_EQ(channel({.upper_hex = true}), "FF");
  EXPECT_EQ(channel({.lower_hex = true, .upper_hex = true}), "ff");
  EXPECT_EQ(channel({.multi_line = true, .lower_hex = true}), "0xff");
  update.channel_id = -1;
  EXPECT_EQ(channel({.lower_hex = true}), "ffffffff");
  EXPECT_EQ(channel({}), "-1");
  EXPECT_EQ(fmt::format("{:#X}", update).find("channel_id: 0xFFFFFFFF"), 30u);
}

TEST(DebugForm, Doubles) {
  Sample sample;
  const struct {
    double value;
    std::string form;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {0.000015, "1.5e-5"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    sample.scale = c.value;
    const std::string text = debug_string(sample, {.lower_hex = true});
    EXPECT_NE(text.find("scale: " + c.form + ","), std::string::npos) << text;
  }
}

TEST(DebugForm, OneofGroup) {
  Choice choice;
  EXPECT_EQ(debug_string(choice),
            "ProcessRequest { union: None, special_fields: " + std::string(kNoExtras) + " }");
  choice.case_number = 2;
  choice.storage.cancel = 7;
  EXPECT_EQ(debug_string(choice), "ProcessRequest { union: Some(Cancel(7)), special_fields: " +
                                      std::string(kNoExtras) + " }");
  EXPECT_PRED2(starts_with, debug_string(choice, {.multi_line = true}),
               "ProcessRequest {\n"
               "    union: Some(\n"
               "        Cancel(\n"
               "            7,\n"
               "        ),\n"
               "    ),\n");
  choice.case_number = 3;
  choice.storage.flag = false;
  EXPECT_NE(debug_string(choice).find("union: Some(Auth2fa(false))"), std::string::npos);

  choice.case_number = 1;
  new (&choice.storage.resolution) Resolution();
  choice.storage.resolution.width = 3;
  std::string text;
  StringSink sink(text);
  ASSERT_TRUE(debug_form_oneof(&choice, Choice::table(), {sink, {}}));
  EXPECT_PRED2(starts_with, text, "Some(ChangeResolution(Resolution { width: 3, height: 0, ");
  choice.storage.resolution.~Resolution();
}

TEST(DebugForm, EnumsAndListsOnTheirOwn) {
  EXPECT_EQ(fmt::format("{}", debug_enum(22, kColorTable)), "ImagePng");
  EXPECT_EQ(fmt::format("{}", debug_enum(5, kColorTable)), "5");
  EXPECT_EQ(fmt::format("{}", debug_enum(-1, kColorTable)), "-1");
  EXPECT_EQ(fmt::format("{:x}", debug_enum(-1, kColorTable)), "ffffffff");

  std::vector<Resolution> list(1);
  list[0].height = 2;
  EXPECT_EQ(fmt::format("{}", debug_list(list)),
            "[Resolution { width: 0, height: 2, special_fields: " + std::string(kNoExtras) + " }]");
  const std::string multi = fmt::format("{:#}", debug_list(list));
  EXPECT_PRED2(starts_with, multi, "[\n    Resolution {\n        width: 0,\n        height: 2,\n");
  EXPECT_TRUE(multi.ends_with("\n    },\n]")) << multi;
  EXPECT_EQ(fmt::format("{:#}", debug_list(std::vector<Resolution>{})), "[]");
}

TEST(DebugForm, StopsAtTheFirstFailedWrite) {
  PortForwardWindowUpdate update;
  for (bool multi : {false, true}) {
    for (int fail_at = 1; fail_at < 12; ++fail_at) {
      FailingSink sink(fail_at);
      EXPECT_FALSE(debug_form(update, {sink, {.multi_line = multi}}));
      EXPECT_EQ(sink.writes_after_failure(), 0) << fail_at;
    }
  }
  FailingSink never(1 << 30);
  EXPECT_TRUE(debug_form(update, {never, {}}));
}

}  // namespace
}  // namespace base::proto
