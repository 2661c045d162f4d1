// libFuzzer's entry for the HTML text extraction and the clean view's segmenter: each input is one saved
// page. A broken promise aborts, which the fuzzer reports with the input that caused it. Seeds:
// tests/fixtures/fuzz/html-text/.
#include "sources/extraction/HtmlTextFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkHtmlTextInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "HtmlText fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
