// A one-page PDF of many short words, each at a place of its own drawn from a fixed seed, as a page
// of scattered labels or a dense chart is: the shape whose text layout costs poppler time that grows
// far faster than the words (about 0.1, 0.2, 5 and 22 seconds for 2,000, 8,000, 32,000 and 64,000
// words on an 800-point page). The words are "w0", "w1", ... in a standard font.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/WholeFile.h"
#include "support/PdfFile.h"

namespace quorvel::testing_support {

inline std::string scatteredWordsPdf(std::int64_t words, double pageSize = 800) {
  std::string stream = "BT /F1 6 Tf\n";
  // A fixed linear congruential sequence: the same page on every run and machine.
  std::uint64_t state = 1;
  auto next = [&state](double below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * below;
  };
  char place[96];
  for (std::int64_t i = 0; i < words; ++i) {
    const double x = next(pageSize - 40);
    const double y = next(pageSize - 10);
    std::snprintf(place, sizeof place, "1 0 0 1 %.2f %.2f Tm (w%lld) Tj\n", x, y, static_cast<long long>(i));
    stream += place;
  }
  stream += "ET";
  char box[64];
  std::snprintf(box, sizeof box, "[0 0 %.0f %.0f]", pageSize, pageSize);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) +
          " /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
  };
  return pdfFileOf(objects);
}

inline void writeScatteredWordsPdf(const std::filesystem::path& to, std::int64_t words) {
  platform::writeFileAtomically(to, scatteredWordsPdf(words));
}

}  // namespace quorvel::testing_support
