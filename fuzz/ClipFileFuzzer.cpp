// libFuzzer's entry for the browser-clip file reader: each input is one clip file. A broken promise aborts,
// which the fuzzer reports with the input that caused it. Seeds: tests/fixtures/fuzz/clip-file/.
#include "core/clips/ClipFileFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkClipFileInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "ClipFile fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
