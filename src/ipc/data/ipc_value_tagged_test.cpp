// Internal tagging and record rules shared with the other JSON commands read by these decoders,
// on a small command enum of the test's own.

#include "src/ipc/data/ipc_value_tagged.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace libquorvane::ipc {
namespace {

// The order of the entries matters: it is the order of the keys in the written object and of the
// elements in the array form, as the expectations below show.
#define LIST_FIELDS(X) \
  X(std::optional<std::string>, filter, 0) X(std::uint32_t, limit, 0) X(bool, all, 0)
#define PING_FIELDS(X) X(std::int32_t, id, 0)
namespace cmd {
// The quoted name is what stands in the JSON, while the type name appears in refusals and in the
// text form.
PV_WIRE_STRUCT(ListItems, "list_items", LIST_FIELDS)
PV_WIRE_STRUCT(Ping, "ping", PING_FIELDS)
}  // namespace cmd

// kTagKey selects the internally tagged codec. There is no is_field_key here, so the fields are
// held in full, including unknown ones.
struct Command {
  using Variant = std::variant<cmd::ListItems, cmd::Ping>;
  static constexpr std::string_view kEnumName = "Command";
  static constexpr std::string_view kTagKey = "cmd";
  Variant value;
  bool operator==(const Command&) const = default;
};

TEST(InternalTagging, TagMayStandAnywhereAmongTheFields) {
  Command expected{cmd::ListItems{"a", 5, true}};
  // The third text carries an unknown key "x" with an array value, which has to be ignored without
  // disturbing the fields around it.
  for (const char* json : {R"({"cmd":"list_items","filter":"a","limit":5,"all":true})",
                           R"({"filter":"a","limit":5,"all":true,"cmd":"list_items"})",
                           R"({"filter":"a","cmd":"list_items","x":[1],"limit":5,"all":true})",
                           R"(["list_items","a",5,true])"}) {
    auto got = decode_json<Command>(json);
    ASSERT_TRUE(got) << json << ": " << got.error().to_string();
    EXPECT_EQ(*got, expected) << json;
  }
  EXPECT_EQ(encode_json(expected), R"({"cmd":"list_items","filter":"a","limit":5,"all":true})");
  EXPECT_EQ(text_form(expected), "ListItems { filter: Some(\"a\"), limit: 5, all: true }");
  // An optional field left out of the object form is absent.
  auto no_filter = decode_json<Command>(R"({"cmd":"list_items","limit":1,"all":false})");
  ASSERT_TRUE(no_filter);
  EXPECT_EQ(*no_filter, (Command{cmd::ListItems{std::nullopt, 1, false}}));
}

TEST(InternalTagging, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The lengths leave out the tag: ["list_items","a",5] counts as 2. Too few elements are refused
  // against the variant's long text, too many against the plain element count. "Ping" fails
  // because matching is case-sensitive.
  for (const auto& c : std::vector<Case>{
           {R"({"depth":1})", "missing field `cmd`"},
           {R"([])", "missing field `cmd`"},
           {R"({"cmd":"ping","cmd":"ping","id":1})", "duplicate field `cmd`"},
           {R"({"cmd":"Ping","id":1})", "unknown variant `Ping`, expected `list_items` or `ping`"},
           {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Command"},
           {R"(["list_items","a",5])",
            "invalid length 2, expected struct variant Command::ListItems with 3 elements"},
           {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
           {R"({"cmd":"ping"})", "missing field `id`"},
           {R"({"cmd":"ping","id":1,"id":2})", "duplicate field `id`"},
           {R"({"cmd":"ping","id":"1"})", "invalid type: string \"1\", expected i32"},
       }) {
    auto got = decode_json<Command>(c.json);
    ASSERT_FALSE(got) << c.json;
    // Only the message is compared; the line and column of the refusal are not covered here.
    EXPECT_EQ(got.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace libquorvane::ipc
