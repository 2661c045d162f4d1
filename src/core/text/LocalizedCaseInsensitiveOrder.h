// The order of texts "by text" wherever a list is shown or compared as the user reads it: the
// current locale's collation at secondary strength, so accents count and letter case does not.
// Tag prompts, tag consolidation and the database's tag rewrite sort with it.
#pragma once

#include <memory>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace quorvel {

class LocalizedCaseInsensitiveOrder {
 public:
  // Builds the collator once (makeCurrentLocaleCollator); without one, texts compare by their
  // root-locale lower case.
  LocalizedCaseInsensitiveOrder();
  ~LocalizedCaseInsensitiveOrder();
  LocalizedCaseInsensitiveOrder(LocalizedCaseInsensitiveOrder&&) noexcept;
  LocalizedCaseInsensitiveOrder& operator=(LocalizedCaseInsensitiveOrder&&) noexcept;

  // Negative when a comes first, 0 when the collation cannot tell them apart, positive otherwise.
  int compare(std::string_view a, std::string_view b) const;
  // a strictly before b: texts that compare equal keep their places in a stable sort.
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace quorvel
