// The words of a text as comparisons of texts want them: lower case and without diacritics, so
// "Café" and "cafe" are one word. Near-duplicate detection and tag keys compare by these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The text lower-cased with the root locale's full mapping and its nonspacing marks dropped after
// canonical decomposition, recomposed: "Café" and "cafe" fold alike. The one folding of case and
// diacritics that text comparisons share. Any thread.
std::string foldedCaseAndDiacritics(std::string_view text);

// The text lower-cased with the root locale's full mapping and its nonspacing marks dropped after
// canonical decomposition, cut into maximal runs of letters and numbers; runs shorter than two
// user-perceived characters are dropped. Order and repetitions are kept. Any thread.
std::vector<std::string> foldedWordTokens(std::string_view text);

}  // namespace quorvel
