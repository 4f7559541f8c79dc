// The configuration records of a sync as the root service and the user server read them from
// each other: field by field leniency on both roads (content after or before its tag).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/ipc/data/data.h"

namespace libquorvane::ipc {
namespace {

// The text road reads the content straight from the frame; the buffered road holds it first
// because it comes before its tag.
std::expected<Data, DecodeError> text_road(const std::string& content) {
  return decode_data(R"({"t":"SyncConfig","c":)" + content + "}");
}
std::expected<Data, DecodeError> buffered_road(const std::string& content) {
  return decode_data(R"({"c":)" + content + R"(,"t":"SyncConfig"})");
}

const ConfigPair* pair_of(const std::expected<Data, DecodeError>& decoded) {
  if (!decoded) return nullptr;
  const auto* sync = decoded->get<data::SyncConfig>();
  if (!sync || !sync->value) return nullptr;
  return &*sync->value;
}

std::string pair(const std::string& config, const std::string& config2 = "{}") {
  return "[" + config + "," + config2 + "]";
}

using Check = std::function<void(const ConfigPair&)>;
struct Case {
  std::string content;
  // Empty: the road refuses the content.
  Check text;
  Check buffered;
  std::vector<std::string> fell_back;
  std::string refusal = {};
};

void run(const Case& c) {
  SCOPED_TRACE(c.content);
  const std::pair<const char*, std::expected<Data, DecodeError>> roads[] = {
      {"text", text_road(c.content)}, {"buffered", buffered_road(c.content)}};
  for (const auto& [road, decoded] : roads) {
    SCOPED_TRACE(road);
    const Check& check = std::string_view(road) == "text" ? c.text : c.buffered;
    if (!check) {
      ASSERT_FALSE(decoded) << "decoded";
      if (!c.refusal.empty()) {
        EXPECT_NE(decoded.error().message.find(c.refusal), std::string::npos)
            << decoded.error().message;
      }
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const ConfigPair* p = pair_of(decoded);
    ASSERT_NE(p, nullptr);
    check(*p);
    EXPECT_EQ(p->fell_back, c.fell_back);
  }
}

void both(std::string content, Check check, std::vector<std::string> fell_back = {}) {
  run({std::move(content), check, check, std::move(fell_back)});
}
void refused(std::string content, std::string refusal = {}) {
  run({std::move(content), nullptr, nullptr, {}, std::move(refusal)});
}
// Passed over on the buffered road only.
void buffered_only(std::string content, Check check, std::vector<std::string> fell_back) {
  run({std::move(content), nullptr, check, std::move(fell_back)});
}

TEST(SyncConfigCodec, ThePairAndItsShape) {
  for (const auto& decoded : {text_road("null"), buffered_road("null")}) {
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->get<data::SyncConfig>()->value);
  }
  refused("[]", "invalid length 0, expected a tuple of size 2");
  refused("[{}]", "invalid length 1, expected a tuple of size 2");
  refused("[{},{},{}]");
  refused("{}", "expected a tuple of size 2");
  refused(pair("\"x\""), "expected struct Config");
  refused(pair("{}", "5"), "expected struct Config2");
  refused(pair("[1,2,3,4,5,6,7,8]"));
  refused(pair("{}", "[\"\",0,0,\"\",\"\",null,{},9]"));
  both(pair("{}"), [](const ConfigPair& p) {
    EXPECT_EQ(p.first, Config{});
    EXPECT_EQ(p.second, Config2{});
  });
  both(pair(R"(["A","B"])"), [](const ConfigPair& p) {
    EXPECT_EQ(p.first.id, "A");
    EXPECT_EQ(p.first.enc_id, "B");
    EXPECT_EQ(p.first.key_pair, KeyPair{});
  });
  both(pair(R"({"enc_id":"e"})", R"(["rs",1,2,"pin","td",{"proxy":"p"},{"k":"v"}])"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.first.id, "");
         EXPECT_EQ(p.first.enc_id, "e");
         EXPECT_EQ(p.second.rendezvous_server, "rs");
         EXPECT_EQ(p.second.serial, 2);
         EXPECT_EQ(p.second.socks->proxy, "p");
         EXPECT_EQ(p.second.options.at("k"), "v");
       });
}

TEST(SyncConfigCodec, ScalarsOfTheWrongKindFallBackOnBothRoads) {
  both(pair(R"({"id":5,"enc_id":"e","key_confirmed":"yes"})"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.first.id, "");
         EXPECT_EQ(p.first.enc_id, "e");
         EXPECT_FALSE(p.first.key_confirmed);
       },
       {"id", "key_confirmed"});
  both(pair(R"({"id":null,"salt":"s"})"), [](const ConfigPair& p) { EXPECT_EQ(p.first.salt, "s"); },
       {"id"});
  both(pair("{}", R"({"nat_type":2147483648,"serial":3.0,"rendezvous_server":true})"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.second.nat_type, 0);
         EXPECT_EQ(p.second.serial, 0);
         EXPECT_EQ(p.second.rendezvous_server, "");
       },
       {"nat_type", "serial", "rendezvous_server"});
  both(pair("{}", R"({"nat_type":-2147483648,"serial":1e1})"),
       [](const ConfigPair& p) { EXPECT_EQ(p.second.nat_type, -2147483648); }, {"serial"});
  both(pair(R"({"key_pair":"abc","keys_confirmed":7})"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.first.key_pair, KeyPair{});
         EXPECT_TRUE(p.first.keys_confirmed.empty());
       },
       {"key_pair", "keys_confirmed"});
  // Positions fall back like keys.
  both(pair(R"([1,"B"])"), [](const ConfigPair& p) { EXPECT_EQ(p.first.enc_id, "B"); }, {"id"});
}

TEST(SyncConfigCodec, CompoundValuesFallBackOnlyWhenHeld) {
  const auto empty_key_pair = [](const ConfigPair& p) {
    EXPECT_EQ(p.first.key_pair, KeyPair{});
    EXPECT_EQ(p.first.enc_id, "e");
  };
  buffered_only(pair(R"({"key_pair":[[1],[2],[3]],"enc_id":"e"})"), empty_key_pair, {"key_pair"});
  buffered_only(pair(R"({"key_pair":[[1,256],[2]],"enc_id":"e"})"), empty_key_pair, {"key_pair"});
  buffered_only(pair(R"({"key_pair":{"a":1},"enc_id":"e"})"), empty_key_pair, {"key_pair"});
  buffered_only(pair(R"({"id":[1],"enc_id":"e"})"),
                [](const ConfigPair& p) { EXPECT_EQ(p.first.id, ""); }, {"id"});
  buffered_only(pair("{}", R"({"options":{"a":"x","b":1},"serial":4})"),
                [](const ConfigPair& p) {
                  EXPECT_TRUE(p.second.options.empty());
                  EXPECT_EQ(p.second.serial, 4);
                },
                {"options"});
  // The right kind with the right contents reads on both.
  both(pair(R"({"key_pair":[[1,2],[255]]})"), [](const ConfigPair& p) {
    EXPECT_EQ(p.first.key_pair.secret_key, (ByteVector{1, 2}));
    EXPECT_EQ(p.first.key_pair.public_key, (ByteVector{255}));
  });
}

TEST(SyncConfigCodec, KeysAndMaps) {
  both(pair(R"({"keys_confirmed":{"a":true,"a":false}})"), [](const ConfigPair& p) {
    EXPECT_EQ(p.first.keys_confirmed, (std::map<std::string, bool>{{"a", false}}));
  });
  both(pair(R"({"zzz":{"a":[1,{"b":[null,"x"]}],"c":{}},"ID":"x","enc_id":"e"})"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.first.id, "");
         EXPECT_EQ(p.first.enc_id, "e");
       });
  refused(pair(R"({"salt":"a","salt":"b"})"), "duplicate field `salt`");
  refused(pair(R"({"salt":5,"salt":"b"})"), "duplicate field `salt`");
  refused(pair(R"({"id":tru})"));
  refused(pair(R"({"id":"a\q"})"));
}

TEST(SyncConfigCodec, TheProxyRecordHasNoFallBack) {
  both(pair("{}", R"({"socks":null})"), [](const ConfigPair& p) { EXPECT_FALSE(p.second.socks); });
  both(pair("{}", R"({"socks":{}})"),
       [](const ConfigPair& p) { EXPECT_EQ(p.second.socks, Socks5Server{}); });
  both(pair("{}", R"({"socks":{"proxy":5,"username":"u"}})"),
       [](const ConfigPair& p) {
         EXPECT_EQ(p.second.socks->proxy, "");
         EXPECT_EQ(p.second.socks->username, "u");
       },
       {"socks.proxy"});
  both(pair("{}", R"({"socks":["p",null]})"),
       [](const ConfigPair& p) { EXPECT_EQ(p.second.socks->proxy, "p"); }, {"socks.username"});
  refused(pair("{}", R"({"socks":"x"})"), "expected struct Socks5Server");
  refused(pair("{}", R"({"socks":5})"));
  refused(pair("{}", R"({"socks":["a","b","c","d"]})"));
  refused(pair("{}", R"({"socks":{"proxy":"a","proxy":"b"}})"), "duplicate field `proxy`");
}

TEST(SyncConfigCodec, WhatFellBackKeepsTheReceiversOwnValue) {
  Config own;
  own.id = "own-id";
  own.salt = "own-salt";
  own.key_pair = {ByteVector(64, 1), ByteVector(32, 2)};
  Config2 own2;
  own2.options = {{"allow-websocket", "Y"}};
  own2.socks = Socks5Server{"own-proxy", "own-user", "own-pass"};
  auto decoded = buffered_road(pair(R"({"id":"new","key_pair":[[1],[2],[3]],"salt":"s"})",
                                    R"({"serial":5,"options":{"a":1},"socks":{"proxy":7}})"));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ConfigPair p = *pair_of(decoded);
  keep_own_values(p, own, own2);
  EXPECT_EQ(p.first.id, "new");
  EXPECT_EQ(p.first.salt, "s");
  EXPECT_EQ(p.first.key_pair, own.key_pair);  // never wiped by an unusable value
  EXPECT_EQ(p.second.serial, 5);
  EXPECT_EQ(p.second.options, own2.options);
  EXPECT_EQ(p.second.socks->proxy, "own-proxy");
  EXPECT_EQ(p.second.socks->username, "");  // given as absent: the sender's empty value
  // A value read whole is the sender's, also when empty.
  auto whole = text_road(pair(R"({"key_pair":[[],[]]})"));
  ASSERT_TRUE(whole);
  ConfigPair q = *pair_of(whole);
  keep_own_values(q, own, own2);
  EXPECT_EQ(q.first.key_pair, KeyPair{});
}

TEST(SyncConfigCodec, AFrameAsLargeAsThePeerMaySend) {
  // About 4 MiB of options, the frame limit of the service channel, on both roads.
  std::string options = "{";
  for (int i = 0; i < 150000; ++i) options += "\"key-" + std::to_string(i) + "\":\"value-value\",";
  options += R"("last":"v"})";
  ASSERT_LT(options.size(), 4u << 20);
  for (const auto& decoded : {text_road(pair("{}", R"({"options":)" + options + "}")),
                              buffered_road(pair("{}", R"({"options":)" + options + "}"))}) {
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pair_of(decoded)->second.options.size(), 150001u);
  }
  // One bad value at the end: the text road refuses the frame, the held one drops the map.
  std::string bad = options;
  bad.insert(bad.size() - 1, R"(,"n":1)");
  EXPECT_FALSE(text_road(pair("{}", R"({"options":)" + bad + "}")));
  auto held = buffered_road(pair("{}", R"({"options":)" + bad + "}"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(pair_of(held)->second.options.empty());
  EXPECT_EQ(pair_of(held)->fell_back, std::vector<std::string>{"options"});
}

TEST(SyncConfigCodec, WrittenPairsReadBackWithNothingFallenBack) {
  Config config;
  config.id = "123";
  config.password = "pw\xff";  // written lossily
  config.key_pair = {ByteVector(64, 9), ByteVector(32, 8)};
  config.keys_confirmed = {{"h", true}};
  Config2 config2;
  config2.nat_type = -1;
  config2.socks = Socks5Server{"p", "u", "w"};
  config2.options = {{"a", "b"}};
  const std::string json = encode_data({data::SyncConfig{std::pair{config, config2}}});
  auto back = decode_data(json);
  ASSERT_TRUE(back);
  const ConfigPair* p = pair_of(back);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->fell_back.empty());
  EXPECT_EQ(p->first.key_pair, config.key_pair);
  EXPECT_EQ(p->first.password, "pw\xEF\xBF\xBD");
  EXPECT_EQ(p->second, config2);
}

}  // namespace
}  // namespace libquorvane::ipc
