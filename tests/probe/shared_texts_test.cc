/*
 * Checks that a `SharedTexts` holds its own texts: they survive embedded NULs, copying, filtering
 * and the end of the object they came from.
 */
#include "probe/shared_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quav {
namespace {

TEST(SharedTexts, KeepsEveryTextWhateverItsBytes) {
  // The length is given because construction from the bare literal would stop at the NUL and leave
  // just "a".
  const std::string nul("a\0b", 3);
  const std::string long_text(1000, 'x');
  std::vector<std::string_view> texts = {"", "short", nul, long_text, ""};
  SharedTexts shared(texts);
  ASSERT_EQ(shared.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(shared[i], texts[i]);
  // A copy outlives the original and still reads the same texts.
  SharedTexts copy;
  {
    SharedTexts scoped = SharedTexts{"one", "two"};
    copy = scoped;
  }
  EXPECT_EQ(copy, (SharedTexts{"one", "two"}));
  EXPECT_TRUE(SharedTexts().empty());
  EXPECT_EQ(SharedTexts(), SharedTexts{});
}

TEST(SharedTexts, FilterKeepsOrderAndOutlivesItsSource) {
  SharedTexts kept;
  {
    SharedTexts all{"keep 1", "drop", "keep 2", "drop"};
    // `kept` is read after `all` is gone, so the filtered list must not depend on its source
    // object.
    kept = all.filter([](std::string_view t) { return t.starts_with("keep"); });
    EXPECT_TRUE(all.filter([](std::string_view) { return false; }).empty());
  }
  EXPECT_EQ(kept, (SharedTexts{"keep 1", "keep 2"}));
  // Equality takes order and length into account.
  EXPECT_NE(kept, (SharedTexts{"keep 2", "keep 1"}));
  EXPECT_NE(kept, (SharedTexts{"keep 1"}));
}

}  // namespace
}  // namespace quav
