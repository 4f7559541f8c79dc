#include "libs/base/url.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(ParseUrl, NormalForm) {
  struct Case {
    const char* in;
    const char* href;
  };
  for (auto c : std::vector<Case>{
           {"HTTPS://GitHub.COM:443/a/b", "https://github.com/a/b"},
           {"http://host:80", "http://host/"},
           {"http://host:8080/x?q=1#f", "http://host:8080/x?q=1#f"},
           {"https://x/?q", "https://x/?q"},
           {"  http://h/\t ", "http://h/"},
           {"http://u:p@h/", "http://u:p@h/"},
           {"http://a@b@c/", "http://a%40b@c/"},
           {"http://us er:p%40ss:x@h", "http://us%20er:p%40ss%3Ax@h/"},
           // Paths: encoded, dot segments resolved, "\" a separator only for special schemes.
           {"https://h/a b", "https://h/a%20b"},
           {"https://h/a/./b/../c", "https://h/a/c"},
           {"http://h/%2E%2e/x/.", "http://h/x/"},
           {"https:\\\\h\\x", "https://h/x"},
           {"foo://h/a\\b", "foo://h/a\\b"},
           {"foo:/a/../b", "foo:/b"},
           {"foo:/.//x", "foo:/.//x"},
           {"ws://h/a b?c d'#e f", "ws://h/a%20b?c%20d%27#e%20f"},
           {"foo://h?c'd", "foo://h?c'd"},
           // Hosts: IPv4 in every WHATWG form, IPv6 compressed, domains decoded and lowered.
           {"http://0x7f.1", "http://127.0.0.1/"},
           {"http://127.1:3128", "http://127.0.0.1:3128/"},
           {"http://[FE80::1]:21114/api", "http://[fe80::1]:21114/api"},
           {"http://[0:0::1:0:0:0]", "http://[::1:0:0:0]/"},
           {"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/"},
           {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
           {"http://Ex%41mple./", "http://example./"},
           {"socks5://Host:1", "socks5://Host:1"},
           {"foo://a%zz\x01/", "foo://a%zz%01/"},
           {"foo://", "foo://"},
           // Opaque paths keep spaces; file URLs have a host, possibly empty.
           {"srv:1080", "srv:1080"},
           {"mailto:a b?x", "mailto:a b?x"},
           {"file:///etc/x", "file:///etc/x"},
           {"file:/etc", "file:///etc"},
           {"file://localhost/x", "file:///x"},
           {"FILE://Server/share", "file://server/share"},
       }) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url_error_text(url.error());
    EXPECT_EQ(url->href, c.href) << c.in;
    auto again = parse_url(url->href);
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href, url->href);
  }
}

TEST(ParseUrl, Parts) {
  auto url = parse_url("https://user:p%40ss@[2001:DB8::1]:8443/p?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host->kind, UrlHostKind::kIpv6);
  EXPECT_EQ(url->serialized_host(), "[2001:db8::1]");
  EXPECT_EQ(url->host->name(), "2001:db8::1");
  EXPECT_EQ(url->host_and_port(), "[2001:db8::1]:8443");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  EXPECT_EQ(url->path_and_query(), "/p?");

  auto plain = parse_url("wss://h");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 443);
  EXPECT_EQ(plain->host_and_port(), "h");
  EXPECT_FALSE(plain->query);
  EXPECT_EQ(plain->path_and_query(), "/");

  // "host:port" without a scheme reads as scheme and opaque path: no host at all.
  auto opaque = parse_url("host:21114");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->path, "21114");
  EXPECT_EQ(opaque->host_and_port(), "");
  EXPECT_EQ(opaque->port_or_known_default(), std::nullopt);

  auto empty_host = parse_url("foo:///x");
  ASSERT_TRUE(empty_host);
  ASSERT_TRUE(empty_host->host);
  EXPECT_EQ(empty_host->host->kind, UrlHostKind::kEmpty);
  EXPECT_FALSE(empty_host->has_host());

  auto v4 = parse_url("http://10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->kind, UrlHostKind::kIpv4);
  EXPECT_EQ(v4->host->ipv4, 0x0A000001u);
  // Other schemes do not know IP addresses: their hosts stay opaque text.
  auto socks = parse_url("socks5://10.0.0.1");
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->host->kind, UrlHostKind::kOpaque);
  EXPECT_EQ(socks->host->serialized, "10.0.0.1");
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string in;
    UrlErrorKind error;
  };
  for (const auto& c : std::vector<Case>{
           {"", UrlErrorKind::kRelativeUrlWithoutBase},
           {"/relative", UrlErrorKind::kRelativeUrlWithoutBase},
           {"127.0.0.1:21114", UrlErrorKind::kRelativeUrlWithoutBase},
           {"[fe80::1]:5", UrlErrorKind::kRelativeUrlWithoutBase},
           {"http://", UrlErrorKind::kEmptyHost},
           {"http://u@/", UrlErrorKind::kEmptyHost},
           {"http://:80/", UrlErrorKind::kEmptyHost},
           {"foo://u@", UrlErrorKind::kEmptyHost},
           {"foo://:5", UrlErrorKind::kEmptyHost},
           {"foo://:", UrlErrorKind::kEmptyHost},
           {"http://h:99999/", UrlErrorKind::kInvalidPort},
           {"http://h:8x/", UrlErrorKind::kInvalidPort},
           {"socks5://h:1:2", UrlErrorKind::kInvalidPort},
           {"http://[::g]/", UrlErrorKind::kInvalidIpv6Address},
           {"http://[::1/", UrlErrorKind::kInvalidIpv6Address},
           {"http://[::1]x/", UrlErrorKind::kInvalidIpv6Address},
           {"http://[::1%25eth0]/", UrlErrorKind::kInvalidIpv6Address},
           {"http://1.2.3.256/", UrlErrorKind::kInvalidIpv4Address},
           {"http://1.2.3.4.5/", UrlErrorKind::kInvalidIpv4Address},
           {"http://a b/", UrlErrorKind::kInvalidDomainCharacter},
           {"http://a%20b/", UrlErrorKind::kInvalidDomainCharacter},
           {"foo://a<b/", UrlErrorKind::kInvalidDomainCharacter},
           {"file://h:5/", UrlErrorKind::kInvalidDomainCharacter},
           {"http://\xC3\xA9.example/", UrlErrorKind::kIdnaError},
           {"http://%C3%A9/", UrlErrorKind::kIdnaError},
       }) {
    auto url = parse_url(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error(), c.error) << c.in << ": " << url_error_text(url.error());
  }
}

TEST(ParseUrl, ErrorTextsAndNames) {
  EXPECT_STREQ(url_error_text(UrlErrorKind::kRelativeUrlWithoutBase),
               "relative URL without a base");
  EXPECT_STREQ(url_error_text(UrlErrorKind::kInvalidPort), "invalid port number");
  EXPECT_STREQ(url_error_text(UrlErrorKind::kOverflow), "URLs more than 4 GB are not supported");
  EXPECT_STREQ(url_error_name(UrlErrorKind::kInvalidIpv6Address), "InvalidIpv6Address");
  EXPECT_EQ(url_error(UrlErrorKind::kEmptyHost), Error("empty host"));
}

// Bytes that are not UTF-8 and every control character end in a value or an error, and a value
// always reads back to itself.
TEST(ParseUrl, AnyBytesGiveAStableResult) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  int parsed = 0;
  for (const std::string prefix :
       {"http://", "foo://", "foo:", "file://", "http://h/", "foo://h?"}) {
    auto url = parse_url(prefix + all);
    if (!url) continue;
    ++parsed;
    auto again = parse_url(url->href);
    ASSERT_TRUE(again) << prefix;
    EXPECT_EQ(again->href, url->href) << prefix;
  }
  EXPECT_GE(parsed, 3);
}

TEST(MaskUrlCredentials, HidesUserAndPasswordHoweverWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"socks5://user:pass@host:1080", "socks5://***@host:1080"},
      {"user:pass@host:1080", "***@host:1080"},
      {"http://u%40x:p%3Aw@proxy:3128/", "http://***@proxy:3128/"},
      {"http://user:pa@ss/w?rd@proxy:3128", "http://***@proxy:3128"},
      {"user:pa://ss@host", "***@host"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask_url_credentials(text), shown) << text;
}

}  // namespace
}  // namespace base
