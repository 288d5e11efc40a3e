#include "client/bench_client.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(ParseBenchURL, PlainHttpToAnAddressAndPort) {
  struct {
    const char* text;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"http://192.168.1.20", "http://192.168.1.20"},
      {"http://192.168.1.20:8080/", "http://192.168.1.20:8080"},
      {"http://bench.lan:80", "http://bench.lan:80"},
      {"https://192.168.1.20", nullptr},
      {"http://", nullptr},
      {"http://:80", nullptr},
      {"http://a:0", nullptr},
      {"http://a:65536", nullptr},
      {"http://a:8x", nullptr},
      {"http://a/path", nullptr},
      {"http://user@a", nullptr},
      {"http://a?x", nullptr},
      {"http://a b", nullptr},
      {"ftp://a", nullptr},
  };
  for (const auto& c : cases) {
    Result<BenchURL> url = parseBenchURL(c.text);
    if (c.base == nullptr) {
      EXPECT_TRUE(url.error) << c.text;
    } else {
      EXPECT_FALSE(url.error) << c.text << ": " << url.error.message;
      EXPECT_EQ(url.value.Base, c.base);
    }
  }
}

}  // namespace
}  // namespace quav
