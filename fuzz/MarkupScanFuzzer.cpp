// libFuzzer's entry for the one-pass readings of markup in model answers: each input is one answer,
// read by every reading and by the regular expression it replaces, which must agree. A disagreement
// aborts, which the fuzzer reports with the input that caused it. Seeds: tests/fixtures/fuzz/markup-scan/.
#include "core/text/MarkupScanFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkMarkupScanInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "MarkupScan fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
