/*
 * Compares two UTF-8 texts through an ICU collator made at construction, and by their lower-cased
 * bytes when there is no collator or it reports an error.
 */
#include "core/text/LocalizedCaseInsensitiveOrder.h"

#include <cstdint>

#include <unicode/coll.h>
#include <unicode/stringpiece.h>

#include "core/text/IcuText.h"

namespace quorvel {

namespace {

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder() : collator_(makeCurrentLocaleCollator()) {}
// Defaulted here, where coll.h makes Collator complete: the unique_ptr must delete it, and the
// header only declares it.
LocalizedCaseInsensitiveOrder::~LocalizedCaseInsensitiveOrder() = default;
LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder(LocalizedCaseInsensitiveOrder&&) noexcept =
    default;
LocalizedCaseInsensitiveOrder& LocalizedCaseInsensitiveOrder::operator=(
    LocalizedCaseInsensitiveOrder&&) noexcept = default;

int LocalizedCaseInsensitiveOrder::compare(std::string_view a, std::string_view b) const {
  if (collator_) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collator_->compareUTF8(piece(a), piece(b), status);
    if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
  }
  // Byte order, not alphabetical: "Zoo" becomes "zoo" and sorts before "école", since 0x7A is less
  // than 0xC3.
  const std::string lowerA = unicodeLowercased(a);
  const std::string lowerB = unicodeLowercased(b);
  return lowerA < lowerB ? -1 : (lowerB < lowerA ? 1 : 0);
}

}  // namespace quorvel
