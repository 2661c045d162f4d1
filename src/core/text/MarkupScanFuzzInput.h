// Arbitrary text through the one-pass readings of markup in model answers beside the regular
// expressions they replace: each must find exactly the matches its expression finds, text, groups
// and offsets. The fuzz target, the corpus test and the random comparison of MarkupScan's test call
// it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/Regex.h"

namespace quorvel {

// A one-pass reading and the expression it replaces, named as checkMarkupScanInput names them.
struct MarkupScanReading {
  const char* name;
  Regex expression;
  std::function<std::vector<Regex::Match>(std::string_view)> scan;
};
const std::vector<MarkupScanReading>& markupScanReadings();

// The first reading whose matches differ from its expression's, named, or nothing. The expressions
// see at most the first kMarkupScanFuzzPrefix bytes, and one that runs past a bound of steps (it
// takes quadratic, cubic or exponential time on hostile text) is not compared.
inline constexpr std::size_t kMarkupScanFuzzPrefix = 4096;
std::optional<std::string> checkMarkupScanInput(std::string_view input);

}  // namespace quorvel
