// libFuzzer's entry for the HTTP request parser: each input is one client's bytes, cut into reads
// of the sizes its first line names (see web/http/HTTPRequestFuzzInput.h). A broken promise aborts, which
// the fuzzer reports with the input that caused it. Seeds: tests/fixtures/http-corpus/.
#include "web/http/HTTPRequestFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkHTTPRequestInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "HTTP request fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
