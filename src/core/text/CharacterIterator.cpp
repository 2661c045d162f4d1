/*
 * Makes one ICU character iterator per thread on first use and lends it out; the thread keeps
 * ownership, so callers must not delete it.
 */
#include "core/text/CharacterIterator.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>

namespace quorvel {

icu::BreakIterator* threadCharacterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The null is kept as well: a failed creation is not tried again on that thread.
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

}  // namespace quorvel
