// The iterator over user-perceived characters (grapheme clusters) that code walking many short
// texts shares: creating one costs far more than running it over a short text.
#pragma once

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

namespace quorvel {

// This thread's character iterator over the root locale's rules; nothing when ICU cannot make one.
// Set its text before each use.
icu::BreakIterator* threadCharacterIterator();

}  // namespace quorvel
