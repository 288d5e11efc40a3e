// Tested by tests/probe/shared_texts_test.cc.
#include "probe/shared_texts.h"

#include <algorithm>

namespace quav {

SharedTexts::SharedTexts(std::span<const std::string_view> texts) {
  size_t total = 0;
  for (std::string_view text : texts) total += text.size();
  auto buffer = std::make_shared<std::string>();
  buffer->reserve(total);
  for (std::string_view text : texts) buffer->append(text);
  // After the exact reserve the characters never move, also when they are
  // few enough to sit inside the string object that make_shared placed.
  std::vector<std::string_view> items;
  items.reserve(texts.size());
  size_t at = 0;
  for (std::string_view text : texts) {
    items.emplace_back(buffer->data() + at, text.size());
    at += text.size();
  }
  buffer_ = std::move(buffer);
  items_ =
      std::make_shared<const std::vector<std::string_view>>(std::move(items));
}

SharedTexts::SharedTexts(std::shared_ptr<const std::string> buffer,
                         std::vector<std::string_view> items)
    : buffer_(std::move(buffer)) {
  if (!items.empty())
    items_ =
        std::make_shared<const std::vector<std::string_view>>(std::move(items));
}

bool SharedTexts::operator==(const SharedTexts& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

}  // namespace quav
