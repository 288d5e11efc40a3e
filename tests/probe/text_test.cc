/*
 * Checks that quoting escapes quotes, backslashes and line feeds.
 */
#include "probe/text.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(Quoted, EscapesLikeGo) {
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace quav
