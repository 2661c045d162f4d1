// libFuzzer's entry for the streamed chat completion's line splitter and event reader: each input is a stream
// body cut into the pieces its first line names (see ai/online/ChatStreamFuzzInput.h). A broken promise
// aborts, which the fuzzer reports with the input that caused it. Seeds: tests/fixtures/fuzz/chat-stream/.
#include "ai/online/ChatStreamFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkChatStreamInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "ChatStream fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
