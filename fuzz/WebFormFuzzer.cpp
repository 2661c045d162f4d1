// libFuzzer's entry for the web server's form, cookie, JSON body and route readers: each input is one form
// body, header value, JSON body or path. A broken promise aborts, which the fuzzer reports with the input
// that caused it. Seeds: tests/fixtures/fuzz/web-form/.
#include "web/http/WebFormFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkWebFormInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "WebForm fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
