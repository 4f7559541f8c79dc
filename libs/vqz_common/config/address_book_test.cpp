#include "libs/vqz_common/config/address_book.h"

#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

AbPeer peer(std::string id, std::string hash = {}) {
  AbPeer p;
  p.id = std::move(id);
  p.hash = std::move(hash);
  return p;
}

AbEntry book(std::string name, std::vector<AbPeer> peers) {
  AbEntry e;
  e.name = std::move(name);
  e.peers = std::move(peers);
  return e;
}

TEST(AddressBookTest, ReadsRecordsLeniently) {
  auto ab = parse_ab(R"({"access_token":"t","ab_entries":[
      {"guid":"g","name":"My address book","note":{"x":1,"x":2},"tags":["a"],"tag_colors":"{}",
       "peers":[{"id":"123"},{"id":"9","hash":"aGFzaA==","alias":"box","tags":["w"],"extra":null}]}
    ]} )"
                     "\n\t");
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(ab->access_token, "t");
  ASSERT_EQ(ab->ab_entries.size(), 1u);
  const auto& e = ab->ab_entries[0];
  EXPECT_EQ(e.guid, "g");
  EXPECT_EQ(e.tags, std::vector<std::string>{"a"});
  ASSERT_EQ(e.peers.size(), 2u);
  EXPECT_EQ(e.peers[0], peer("123"));
  EXPECT_EQ(e.peers[1].alias, "box");
  EXPECT_EQ(e.peers[1].tags, std::vector<std::string>{"w"});
  EXPECT_EQ(parse_ab("{}").value(), Ab{});
}

TEST(AddressBookTest, RejectsWholeDocumentOnAnyFault) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"ab_entries":[{"peers":[{"id":"1","tags":"work"}]}]})", "expected a sequence"},
      {R"({"ab_entries":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {R"({"access_token":"a","access_token":"a"})", "duplicate field `access_token`"},
      {R"({"ab_entries":[{"peers":[{"id":1}]}]})", "expected a string"},
      {R"({"access_token":null})", "expected a string"},
      {R"({"ab_entries":{}})", "expected a sequence"},
      {R"({"ab_entries":[5]})", "expected struct AbEntry"},
      {R"({"ab_entries":[{"peers":[[]]}]})", "expected struct AbPeer"},
      {R"([])", "expected struct Ab"},
      {R"({} x)", "parse error"},
      {R"({"access_token":"t")", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto ab = parse_ab(c.json);
    ASSERT_FALSE(ab) << c.json;
    EXPECT_NE(ab.error().message().find(c.error_part), std::string::npos)
        << c.json << " -> " << ab.error().message();
  }
}

TEST(AddressBookTest, InvalidUtf8IsReplacedNotRejected) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA4"), "ok \xC3\xA4");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // cut-short sequence: one mark
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  auto ab = parse_ab(utf8_lossy("{\"access_token\":\"x\xC0y\"}"));
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->access_token, "x\xEF\xBF\xBDy");
}

Ab sample_book() {
  Ab ab;
  ab.access_token = "token";
  ab.ab_entries = {
      book("my address book", {peer("42", "d3Jvbmc=")}),
      book("Other", {peer("42", "b3RoZXI=")}),
      book("Legacy address book", {peer("7"), peer("42", "Zmlyc3Q=")}),
      book("My address book", {peer("42", "c2Vjb25k")}),
  };
  return ab;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AddressBookTest, RemembersHashOnlyForTheSameAccountAndNamedBooks) {
  Ab ab = sample_book();
  EXPECT_EQ(find_remembered_password_hash(ab, "token", "42"), bytes("first"));
  EXPECT_FALSE(find_remembered_password_hash(ab, "other", "42"));
  EXPECT_FALSE(find_remembered_password_hash(ab, "token", "43"));
  ab.access_token.clear();
  EXPECT_FALSE(find_remembered_password_hash(ab, "", "42"));
  // The first named book is the only one looked in, even when the peer is elsewhere.
  ab = sample_book();
  EXPECT_FALSE(find_remembered_password_hash(ab, "token", "7x"));
  ab.ab_entries.erase(ab.ab_entries.begin() + 2);
  EXPECT_EQ(find_remembered_password_hash(ab, "token", "42"), bytes("second"));
}

class AddressBookFileTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_store_for_test(); }
  void TearDown() override { SetUp(); }

  void write_cache(std::string_view json) {
    auto packed = compress::decompress(compress::compress(bytes(json)));
    ASSERT_EQ(packed, bytes(json));
    auto sealed = config::symmetric_crypt(compress::compress(bytes(json)), true);
    ASSERT_TRUE(sealed);
    auto path = address_book_path();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(base::write_file_atomic(
        path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size())));
  }

  test_support::TempHome home_;
};

TEST_F(AddressBookFileTest, ReadsTheSealedCompressedCache) {
  EXPECT_FALSE(read_address_book_cache());
  write_cache(R"({"access_token":"tok","ab_entries":[{"name":"My address book",
                  "peers":[{"id":"42","hash":"c2VjcmV0"}]}]})");
  auto ab = read_address_book_cache();
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->access_token, "tok");
  EXPECT_FALSE(remembered_password_hash("42")) << "no account token stored locally";
  set_local_option("access_token", "tok");
  EXPECT_EQ(remembered_password_hash("42"), bytes("secret"));
  set_local_option("access_token", "another");
  EXPECT_FALSE(remembered_password_hash("42"));
}

TEST_F(AddressBookFileTest, UnsealedOrBrokenFilesGiveNothing) {
  ASSERT_TRUE(base::write_file_atomic(address_book_path(), R"({"access_token":"tok"})"));
  EXPECT_FALSE(read_address_book_cache());
  write_cache(R"({"access_token":"tok","access_token":"tok"})");
  EXPECT_FALSE(read_address_book_cache());
}

}  // namespace
}  // namespace vqz_common::config
