// Lists of numbers, read packed or one value at a time, for every kind the engine can hold in a
// list. The session schema has only int32 and enum lists, so a record made here holds the others.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "libs/base/proto/message_codec.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace base::proto {
namespace {

using Bytes8 = std::vector<uint8_t>;

enum class Shade : int32_t { kNone = 0 };

struct AllLists {
  std::vector<double> doubles;    // 1
  std::vector<int32_t> int32s;    // 2
  std::vector<int64_t> int64s;    // 3
  std::vector<uint32_t> uint32s;  // 4
  std::vector<uint64_t> uint64s;  // 5
  std::vector<int32_t> sint32s;   // 6
  std::vector<Shade> shades;      // 7
  Extras extras_;

  bool operator==(const AllLists&) const = default;
  static const MessageTable& table();
};

constexpr EnumValueInfo kShadeValues[] = {{"NONE", 0}};
constexpr EnumTable kShadeTable = {"Shade", "test.Shade", kShadeValues, nullptr};

#define LIST_FIELD(name, number, kind)                                                     \
  FieldInfo {                                                                              \
#name, #name, number, FieldKind::kind, FieldLabel::kRepeated, true, 0,                 \
        static_cast < uint32_t>(offsetof(AllLists, name)), nullptr,                        \
        FieldKind::kind == FieldKind::kEnum ? &kShadeTable : nullptr,                      \
        FieldKind::kind == FieldKind::kEnum ? &RepeatedEnumOf < Shade> ::kAccess : nullptr \
  }
const FieldInfo kFields[] = {
    LIST_FIELD(doubles, 1, kDouble), LIST_FIELD(int32s, 2, kInt32),
    LIST_FIELD(int64s, 3, kInt64),   LIST_FIELD(uint32s, 4, kUint32),
    LIST_FIELD(uint64s, 5, kUint64), LIST_FIELD(sint32s, 6, kSint32),
    LIST_FIELD(shades, 7, kEnum),
};
#undef LIST_FIELD
constexpr uint8_t kIndex[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr uint8_t kPlain[] = {0, 1, 2, 3, 4, 5, 6};
const KindRun kRuns[] = {
    {FieldKind::kDouble, true, 0, 1}, {FieldKind::kInt32, true, 1, 2},
    {FieldKind::kInt64, true, 2, 3},  {FieldKind::kUint32, true, 3, 4},
    {FieldKind::kUint64, true, 4, 5}, {FieldKind::kSint32, true, 5, 6},
    {FieldKind::kEnum, true, 6, 7},
};
const uint32_t kOffsets[] = {
    offsetof(AllLists, doubles), offsetof(AllLists, int32s),  offsetof(AllLists, int64s),
    offsetof(AllLists, uint32s), offsetof(AllLists, uint64s), offsetof(AllLists, sint32s),
    offsetof(AllLists, shades),
};
const AllLists kDefault;
const MessageTable kTable = {
    "AllLists",
    "test.AllLists",
    kFields,
    nullptr,
    kIndex,
    static_cast<uint32_t>(offsetof(AllLists, extras_)),
    sizeof(AllLists),
    MessageOpsOf<AllLists>::factory(),
    &kDefault,
    nullptr,
    kPlain,
    kPlain,
    kRuns,
    kOffsets,
};
const MessageTable& AllLists::table() { return kTable; }

struct Kind {
  const char* name;
  uint8_t number;
  uint8_t single_wire_type;
  Bytes8 one_value;  // the encoding of one element
  size_t (*count)(const AllLists&);
};

const Kind kKinds[] = {
    {"double",
     1,
     1,
     {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
     [](const AllLists& m) { return m.doubles.size(); }},
    {"int32", 2, 0, {0x7F}, [](const AllLists& m) { return m.int32s.size(); }},
    {"int64", 3, 0, {0x7F}, [](const AllLists& m) { return m.int64s.size(); }},
    {"uint32", 4, 0, {0x7F}, [](const AllLists& m) { return m.uint32s.size(); }},
    {"uint64", 5, 0, {0x7F}, [](const AllLists& m) { return m.uint64s.size(); }},
    {"sint32", 6, 0, {0x7F}, [](const AllLists& m) { return m.sint32s.size(); }},
    {"enum", 7, 0, {0x7F}, [](const AllLists& m) { return m.shades.size(); }},
};

Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const Bytes8& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PackedLists, EveryKindAcceptsAnEmptyPackedListBesideItsValues) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Bytes8 empty_packed = {static_cast<uint8_t>(k.number << 3 | 2), 0x00};
    const Bytes8 single =
        cat({{static_cast<uint8_t>(k.number << 3 | k.single_wire_type)}, k.one_value});
    const Bytes8 packed_two = cat(
        {{static_cast<uint8_t>(k.number << 3 | 2), static_cast<uint8_t>(2 * k.one_value.size())},
         k.one_value,
         k.one_value});

    auto alone = parse_from_bytes<AllLists>(empty_packed);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(k.count(*alone), 0u);
    EXPECT_EQ(alone->extras_.unknown_fields(), nullptr);
    EXPECT_TRUE(write_to_bytes(*alone).empty());

    // Empty packed lists between, before and after values of both forms add nothing.
    auto mixed = parse_from_bytes<AllLists>(
        cat({empty_packed, single, empty_packed, packed_two, empty_packed}));
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ(k.count(*mixed), 3u);
    EXPECT_EQ(write_to_bytes(*mixed), cat({{static_cast<uint8_t>(k.number << 3 | 2),
                                            static_cast<uint8_t>(3 * k.one_value.size())},
                                           k.one_value,
                                           k.one_value,
                                           k.one_value}));

    // An empty packed list still ends where its length says: one claiming a byte it lacks fails.
    auto cut = parse_from_bytes<AllLists>(Bytes8{static_cast<uint8_t>(k.number << 3 | 2), 0x01});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Unexpected EOF");
  }
}

TEST(PackedLists, EmptyModifierListsOfTheInputEvents) {
  // MouseEvent.modifiers (4), KeyEvent.modifiers (8), PointerDeviceEvent.modifiers (2) and the
  // int32 list CaptureDisplays.add (1), each packed and empty, inside a Message.
  struct Case {
    const char* what;
    Bytes8 frame;
  };
  const Case cases[] = {
      {"mouse_event", {0x52, 0x02, 0x22, 0x00}},
      {"key_event", {0x7A, 0x02, 0x42, 0x00}},
      {"pointer_device_event", {0xD2, 0x01, 0x02, 0x12, 0x00}},
      {"misc.capture_displays", {0x9A, 0x01, 0x05, 0xF2, 0x01, 0x02, 0x0A, 0x00}},
  };
  for (const Case& c : cases) {
    auto m = parse_message_from_bytes(c.frame);
    ASSERT_TRUE(m) << c.what << ": " << m.error().message();
    EXPECT_NE(m->union_case(), vqz::Message::UnionCase::kNone) << c.what;
  }
  auto mouse = parse_message_from_bytes(Bytes8{0x52, 0x06, 0x22, 0x00, 0x20, 0x03, 0x22, 0x00});
  ASSERT_TRUE(mouse);
  EXPECT_EQ(mouse->mouse_event().modifiers, (std::vector<vqz::ControlKey>{vqz::ControlKey{3}}));
}

}  // namespace
}  // namespace base::proto
