// libFuzzer's entry for the Mail message reader and its text decoders: each input is one .emlx file, and also
// a message body that must be read in time linear in its size. A broken promise aborts, which the fuzzer
// reports with the input that caused it. Seeds: tests/fixtures/fuzz/mail-message/.
#include "sources/mail/MailFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> failure = quorvel::checkMailMessageInput(input);
  if (!failure) failure = quorvel::checkMailBodyReadingTime(input);
  if (failure) {
    std::fprintf(stderr, "MailMessage fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
