// Whether a piece of query text holds anything the full-text indexes keep. search_index and
// content_index split their text with SQLite's own tokenizer (unicode61, diacritics removed), which
// keeps runs of letters and digits and drops everything else: a query word made only of what it
// drops (a lone "&", "+", "/", a dash, an emoji) can match no row. The SQL builders leave such words
// out of the query instead of asking for them. Any thread.
#pragma once

#include <string_view>

namespace quorvel {

// Whether the tokenizer of the full-text indexes finds at least one token in the text. True when
// the tokenizer cannot be reached, so a word is never dropped on a guess.
bool holdsIndexedToken(std::string_view text);

}  // namespace quorvel
