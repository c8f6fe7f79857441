#include "lib/url/url.h"

#include <gtest/gtest.h>

TEST(URL, ParseAndNormalise) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* str;
  } cases[] = {
      {"HTTPS://Host/Path/", "https", "Host", "https://Host/Path/"},
      {"https://", "https", "", "https:"},
      {"https:///", "https", "", "https:///"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"localhost:8080", "localhost", "", "localhost:8080"},
      {"api.example.com:443", "api.example.com", "", "api.example.com:443"},
      {"S3://b/k", "s3", "b", "s3://b/k"},
      {"http://h/a b", "http", "h", "http://h/a%20b"},
      {"http://h/\xc3\xa4", "http", "h", "http://h/%C3%A4"},
      {"http://h/a%2Fb", "http", "h", "http://h/a%2Fb"},
      {"http://u:p@h/x?q=1#f", "http", "h", "http://u:p@h/x?q=1#f"},
  };
  for (const auto& c : cases) {
    auto u = lib::url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->str(), c.str) << c.in;
  }
}

TEST(URL, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {" http://x", "parse \" http://x\": first path segment in URL cannot contain colon"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x\n", "parse \"http://x\\n\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"", "parse \"\": empty url"},
      // A host escapes only bytes outside ASCII: "%3a" would read back as a port.
      {"v://%3at", "parse \"v://%3at\": invalid URL escape \"%3a\""},
      {"http://a%2Fb/", "parse \"http://a%2Fb/\": invalid URL escape \"%2F\""},
      {"http://[fe80::1%25%2Fx]/", "parse \"http://[fe80::1%25%2Fx]/\": invalid URL escape \"%2F\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = lib::url::parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
  }
}

TEST(URL, HostEscapesOutsideASCIIAndZones) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"http://%C3%A9.example/", "\xc3\xa9.example"},
      {"http://[fe80::1%25en0]:8080/", "[fe80::1%en0]:8080"},
      {"http://[fe80::1%25%65n0]/", "[fe80::1%en0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = lib::url::parse(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(URL, WithoutUserinfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@host:8080/a?b=c", "https://host:8080/a?b=c"},
      {"http://kk_key@host", "http://host"},
      {"https://host/path@x", "https://host/path@x"},
      {"https://a@b@host/x", "https://host/x"},
      {"host:8080", "host:8080"},
      {"", ""},
      // Without a scheme the authority starts at "//", and parse() reads its user part.
      {"//user:secret@host/x", "//host/x"},
      {"//user:secret@;(os++++8080", "//;(os++++8080"},
      // "://" inside a path or after something that is no scheme starts no authority.
      {"/a://user@host", "/a://user@host"},
      {"1http://user@host", "1http://user@host"},
      {"://user@host", "://user@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lib::url::withoutUserinfo(c.in), c.want);
  }
}
