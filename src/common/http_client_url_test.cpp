#include "src/common/http_client_url.h"

#include <gtest/gtest.h>

namespace libquorvane::common {
namespace {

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
