// An immutable list of texts held in one shared buffer. Copies share the
// buffer and the entries, and a filtered list shares the buffer, so the same
// lines can sit in several lists (a result's Raw, the run's Metadata) at the
// cost of one view per entry, never a copy of the text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

class SharedTexts {
 public:
  SharedTexts() = default;
  // Copies `texts` into one new buffer of exactly their total size.
  explicit SharedTexts(std::span<const std::string_view> texts);
  SharedTexts(std::initializer_list<std::string_view> texts)
      : SharedTexts(std::span(texts.begin(), texts.size())) {}

  size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const { return (*items_)[i]; }
  const std::string_view* begin() const {
    return items_ ? items_->data() : nullptr;
  }
  const std::string_view* end() const { return begin() + size(); }

  // The entries for which `keep(text)` is true, in order, sharing this
  // list's buffer.
  template <typename Predicate>
  SharedTexts filter(Predicate keep) const {
    std::vector<std::string_view> kept;
    for (std::string_view text : *this)
      if (keep(text)) kept.push_back(text);
    return SharedTexts(buffer_, std::move(kept));
  }

  // Equal when the texts are, entry by entry.
  bool operator==(const SharedTexts& other) const;

 private:
  SharedTexts(std::shared_ptr<const std::string> buffer,
              std::vector<std::string_view> items);

  std::shared_ptr<const std::string> buffer_;
  std::shared_ptr<const std::vector<std::string_view>> items_;
};

}  // namespace quav
