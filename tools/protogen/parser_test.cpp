#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tools/protogen/schema.h"

namespace protogen {
namespace {

std::string sample() {
  const char* root = std::getenv("PELVANTOR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tools/protogen/testdata/sample.proto");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Parser, ReadsEveryConstructOfTheSample) {
  FileDef file = parse_proto(sample(), "sample.proto");
  EXPECT_EQ(file.package, "sample.inner");
  ASSERT_EQ(file.messages.size(), 2u);
  const MessageDef& item = file.messages[0];
  ASSERT_EQ(item.fields.size(), 8u);
  EXPECT_EQ(item.fields[1].resolved, "Item.Color");  // the innermost scope wins
  EXPECT_TRUE(item.fields[1].is_enum);
  EXPECT_EQ(item.fields[2].resolved, "Color");
  EXPECT_EQ(item.fields[0].jstype, 1);
  EXPECT_EQ(item.fields[3].packed, false);
  EXPECT_EQ(item.fields[4].oneof_index, 0);
  EXPECT_EQ(item.fields[5].resolved, "Other");
  EXPECT_TRUE(item.fields[5].is_message);
  EXPECT_EQ(item.fields[6].json_name_option, "otherName");
  EXPECT_EQ(file.enums[0].values[2].number, -3);
  ASSERT_EQ(item.oneofs.size(), 1u);
  EXPECT_EQ(item.oneofs[0], "choice");
}

TEST(Parser, RefusesWhatItDoesNotUnderstand) {
  const char* cases[] = {
      "syntax = \"proto2\";",
      "syntax = \"proto3\"; import \"x.proto\";",
      "syntax = \"proto3\"; option java_package = \"x\";",
      "syntax = \"proto3\"; message A { map<string, int32> m = 1; }",
      "syntax = \"proto3\"; message A { message B {} }",
      "syntax = \"proto3\"; message A { Missing m = 1; }",
      "syntax = \"proto3\"; message A { int32 a = 1; int32 b = 1; }",
      "syntax = \"proto3\"; message A { int32 a = 0; }",
      "syntax = \"proto3\"; enum E { ONE = 1; }",
      "syntax = \"proto3\"; message A { int32 a = 1 [lazy = true]; }",
      "message A {}",
  };
  for (const char* text : cases) {
    EXPECT_THROW(parse_proto(text, "t.proto"), std::runtime_error) << text;
  }
}

TEST(Descriptor, FieldEntriesInTheirFixedOrder) {
  FileDef file = parse_proto(
      "syntax = \"proto3\"; package p;\n"
      "message A { oneof u { uint64 x = 1 [jstype = JS_STRING]; } E e = 2; }\n"
      "enum E { Z = 0; }",
      "t.proto");
  std::vector<uint8_t> x = {0x0A, 0x01, 'x',  0x18, 0x01,
                            0x20, 0x01, 0x28, 0x04,   // name number label type
                            0x48, 0x00,               // oneof_index 0
                            0x52, 0x01, 'x',          // json_name
                            0x42, 0x02, 0x30, 0x01};  // options last
  std::vector<uint8_t> e;
  e = {0x0A, 0x01, 'e', 0x18, 0x02, 0x20, 0x01, 0x28, 0x0E,
       0x32, 0x04, '.', 'p',  '.',  'E',  0x52, 0x01, 'e'};
  std::vector<uint8_t> message = {0x0A, 0x01, 'A', 0x12, static_cast<uint8_t>(x.size())};
  message.insert(message.end(), x.begin(), x.end());
  message.push_back(0x12);
  message.push_back(static_cast<uint8_t>(e.size()));
  message.insert(message.end(), e.begin(), e.end());
  message.insert(message.end(), {0x42, 0x03, 0x0A, 0x01, 'u'});
  std::vector<uint8_t> expected = {
      0x0A, 0x07, 't',  '.',  'p', 'r',  'o',
      't',  'o',  0x12, 0x01, 'p', 0x22, static_cast<uint8_t>(message.size())};
  expected.insert(expected.end(), message.begin(), message.end());
  expected.insert(expected.end(),
                  {0x2A, 0x0A, 0x0A, 0x01, 'E', 0x12, 0x05, 0x0A, 0x01, 'Z', 0x10, 0x00});
  expected.insert(expected.end(), {0x62, 0x06, 'p', 'r', 'o', 't', 'o', '3'});
  EXPECT_EQ(encode_descriptor(file), expected);
}

TEST(Emitter, ChecksTheDescriptorSizeAtCompileTime) {
  FileDef file = parse_proto(sample(), "sample.proto");
  size_t size = encode_descriptor(file).size();
  EmitOptions options;
  options.include_prefix = "proto/";
  options.descriptor_size = size;
  GeneratedFiles out = emit_cpp(file, "sample", options);
  EXPECT_NE(out.source.find("static_assert(sizeof(kDescriptor) == " + std::to_string(size)),
            std::string::npos);
  EXPECT_NE(out.header.find("namespace sample::inner {"), std::string::npos);
  EXPECT_NE(out.header.find("using Color = Item_Color;"), std::string::npos);
  EXPECT_NE(out.header.find("const ::sample::inner::Other& other() const;"), std::string::npos);

  FileDef two = parse_proto(
      "syntax = \"proto3\"; message A { oneof a { int32 x = 1; } oneof b { int32 y = 2; } }",
      "t.proto");
  EXPECT_THROW(emit_cpp(two, "t", options), std::runtime_error);
  FileDef cycle =
      parse_proto("syntax = \"proto3\"; message A { B b = 1; } message B { A a = 1; }", "t.proto");
  EXPECT_THROW(emit_cpp(cycle, "t", options), std::runtime_error);
}

}  // namespace
}  // namespace protogen
