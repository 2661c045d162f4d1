// libFuzzer's entry for the property-list reader and the Envelope Index's file-name readers: each input is
// one property list. A broken promise aborts, which the fuzzer reports with the input that caused it. Seeds:
// tests/fixtures/fuzz/property-list/.
#include "sources/mail/MailFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure =
      quorvel::checkPropertyListInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "PropertyList fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
