// libFuzzer's entry for the search language parser and its SQL builders: each input is the text of the search
// field. A broken promise aborts, which the fuzzer reports with the input that caused it. Seeds:
// tests/fixtures/fuzz/search-query/.
#include "search/SearchFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkSearchInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "SearchQuery fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
