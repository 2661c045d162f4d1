// libFuzzer's entry for the item id rewrites of stored JSON payloads: each input is one stored payload. A
// broken promise aborts, which the fuzzer reports with the input that caused it. Seeds:
// tests/fixtures/fuzz/json-id-rewrite/.
#include "database/items/JsonIdRewriteFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkJsonIdRewriteInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "JsonIdRewrite fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
