#include "client/http_request.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(RequestHeadEnd, FindsTheBlankLineWithEitherLineEnd) {
  struct {
    std::string buffer;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", 27},
      {"GET / HTTP/1.0\n\nrest", 16},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requestHeadEnd(c.buffer), c.end) << c.buffer;
}

TEST(ParseRequestHead, ReadsWhatGrubAndCurlSend) {
  ParsedHead grub = parseRequestHead(
      "GET /boot/vmlinuz HTTP/1.1\r\nHost: 10.9.0.1\r\nUser-Agent: GRUB "
      "2.06\r\n\r\n");
  ASSERT_EQ(grub.Status, 0) << grub.Reason;
  EXPECT_EQ(grub.Head.Method, "GET");
  EXPECT_EQ(grub.Head.Target, "/boot/vmlinuz");
  EXPECT_TRUE(grub.Head.KeepAlive);
  EXPECT_EQ(headerValue(grub.Head, "user-agent"), "GRUB 2.06");

  ParsedHead put = parseRequestHead(
      "PUT /api/machine/x/reports/r/run-log.txt HTTP/1.1\r\nHost: b\r\n"
      "Content-Length: 42\r\ncontent-length: 42\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(put.Status, 0) << put.Reason;
  EXPECT_TRUE(put.Head.HasContentLength);
  EXPECT_EQ(put.Head.ContentLength, 42u);
  EXPECT_FALSE(put.Head.KeepAlive);

  ParsedHead old = parseRequestHead("HEAD / HTTP/1.0\n\n");
  ASSERT_EQ(old.Status, 0) << old.Reason;
  EXPECT_FALSE(old.Head.KeepAlive);
  EXPECT_TRUE(
      parseRequestHead("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
          .Head.KeepAlive);
}

TEST(ParseRequestHead, RefusesHostileHeads) {
  const std::string long_target(kMaxRequestTargetBytes + 1, 'a');
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (size_t i = 0; i < kMaxRequestHeaders + 1; ++i) many += "X-A: b\r\n";
  many += "\r\n";
  const std::string huge = "GET / HTTP/1.1\r\nHost: a\r\nX: " +
                           std::string(kMaxRequestHeadBytes, 'x') + "\r\n\r\n";
  struct {
    std::string head;
    int status;
  } cases[] = {
      {"\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /  HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999"
       "\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: "
       "2\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.x\r\nHost: a\r\n\r\n", 400},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /" + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {many, 431},
      {huge, 431},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseRequestHead(c.head).Status, c.status)
        << testing::PrintToString(c.head.substr(0, 80));
}

TEST(RequestPath, DecodesAPathAndRefusesEscapes) {
  struct {
    const char* target;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/boot/vmlinuz", "/boot/vmlinuz"},
      {"/boot/vmlinuz?x=1#y", "/boot/vmlinuz"},
      {"/grub/x86_64%2defi/a.mod", "/grub/x86_64-efi/a.mod"},
      {"/", "/"},
      {"boot/vmlinuz", nullptr},
      {"http://a/boot", nullptr},
      {"*", nullptr},
      {"/../etc/passwd", nullptr},
      {"/boot/..", nullptr},
      {"/boot/./x", nullptr},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/boot%2fvmlinuz", nullptr},
      {"/boot/%00", nullptr},
      {"/boot/%0a", nullptr},
      {"/boot/%", nullptr},
      {"/boot/%4", nullptr},
      {"/boot/%zz", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> path = requestPath(c.target);
    if (c.path == nullptr) {
      EXPECT_TRUE(path.error) << c.target << " gave " << path.value;
    } else {
      EXPECT_FALSE(path.error) << c.target << ": " << path.error.message;
      EXPECT_EQ(path.value, c.path);
    }
  }
}

}  // namespace
}  // namespace quav
