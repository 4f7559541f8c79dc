#include "src/common/http_client_url.h"

#include <gtest/gtest.h>

namespace libquorvane::common {
namespace {

TEST(ParseUrl, NormalFormOfSpecialUrls) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : std::vector<Case>{
           {"HTTPS://GitHub.COM:443/a/b", "https://github.com/a/b"},
           {"http://host:80", "http://host/"},
           {"http://host:8080/x?q=1#f", "http://host:8080/x?q=1#f"},
           {"https://h/a b", "https://h/a%20b"},
           {"https://h/a/./b/../c", "https://h/a/c"},
           {"https:\\\\h\\x", "https://h/x"},
           {"http://u:p@h/", "http://u:p@h/"},
           {"http://[FE80::1]:21114/api", "http://[fe80::1]:21114/api"},
           {"  http://h/\t ", "http://h/"},
       }) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().message();
    EXPECT_EQ(url->serialize(), c.out) << c.in;
  }
}

TEST(ParseUrl, PartsAndMarks) {
  auto url = parse_url("https://h/p?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  EXPECT_EQ(url->path_and_query(), "/p?");
  auto opaque = parse_url("host:21114");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_FALSE(parse_url("[fe80::1]:5"));
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* in;
    const char* error;
  };
  for (auto c : std::vector<Case>{{"", "relative URL without a base"},
                                  {"/relative", "relative URL without a base"},
                                  {"127.0.0.1:21114", "relative URL without a base"},
                                  {"http://", "empty host"},
                                  {"http://h:99999/", "invalid port number"},
                                  {"http://h:8x/", "invalid port number"},
                                  {"http://[::g]/", "invalid IPv6 address"},
                                  {"http://a b/", "invalid domain character"}}) {
    auto url = parse_url(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().message(), c.error) << c.in;
  }
}

TEST(UrlForLog, HidesCredentialsQueryAndFragment) {
  EXPECT_EQ(url_for_log("https://user:secret@Host:8443/api/x?token=1#frag"),
            "https://host:8443/api/x");
  EXPECT_EQ(url_for_log("http://[::1]/api"), "http://[::1]/api");
  EXPECT_EQ(url_for_log("host:21114/api"), "<invalid-url>");
  EXPECT_EQ(url_for_log("mailto:someone"), "<invalid-url>");
}

TEST(HeartbeatUrl, PathDecides) {
  EXPECT_TRUE(is_heartbeat_url("http://h:21114/api/heartbeat"));
  EXPECT_TRUE(is_heartbeat_url("http://h/api/heartbeat?x=1#y"));
  EXPECT_FALSE(is_heartbeat_url("http://h/api/heartbeat/x"));
  EXPECT_FALSE(is_heartbeat_url("http://h/api/sysinfo"));
}

}  // namespace
}  // namespace libquorvane::common
