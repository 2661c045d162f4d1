// libFuzzer's entry for the clip host's message loop: each input is what the browser writes to the host:
// length-prefixed frames. A broken promise aborts, which the fuzzer reports with the input that caused it.
// Seeds: tests/fixtures/fuzz/native-messaging/.
#include "ChromeHost/NativeMessagingFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkNativeMessagingInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "NativeMessaging fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
