// libFuzzer's entry for the bounded image decoder and the SVG rewrite: each input is the bytes of
// an image from data, read as every caller reads them, the SVG drawn on a thread of its own as the
// program draws it; a check that fails aborts, which the fuzzer reports with the input that caused
// it. Seeds: tests/fixtures/fuzz/image-decoder/.
#include "ui/qt/images/ImageDecoderFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <QGuiApplication>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // SVG text needs fonts, which need an application; no window is ever shown.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> failure =
      std::async(std::launch::async, [bytes] { return quorvel::checkImageDecoderInput(bytes); }).get();
  if (failure) {
    std::fprintf(stderr, "ImageDecoder fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
