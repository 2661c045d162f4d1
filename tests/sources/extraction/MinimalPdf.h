// Hand-written PDFs for the extraction tests: one Helvetica text line per page (a BT ... Tj ET
// content stream), or an empty content stream for a page without a text layer; and a bomb of
// nested forms.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/WholeFile.h"
#include "support/PdfFile.h"

namespace quorvel::testing_support {

// Backslashes and parentheses are escaped for a PDF literal string.
inline std::string pdfLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

// One page per entry, its bytes in WinAnsi encoding, in a small font so that a few hundred
// characters fit on the line; an empty entry is a page with no text at all.
inline std::string minimalPdf(const std::vector<std::string>& pageTexts) {
  const std::size_t pages = pageTexts.size();
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string stream = pageTexts[i].empty()
                                   ? std::string()
                                   : "BT /F1 4 Tf 10 720 Td (" + pdfLiteral(pageTexts[i]) + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }

  return pdfFileOf(objects);
}

inline void writeMinimalPdf(const std::filesystem::path& to, const std::vector<std::string>& pageTexts) {
  platform::writeFileAtomically(to, minimalPdf(pageTexts));
}

// A page whose text multiplies through nested forms, a PDF bomb of a few kilobytes: the page draws
// form 1 ten times, each form draws the next ten times at its own offsets, and the last sets ten
// glyphs; 10^levels glyphs in all, each of which the reader's text layout keeps in memory, and
// which its drawing takes about ten times longer to draw at each level. With a page around, the
// bomb is the second of three pages, between two that each show that line in 12 points (or
// nothing, for an empty line).
inline std::string formBombPdf(int levels, const std::optional<std::string>& pageAround = std::nullopt) {
  const std::string before = std::to_string(6 + levels);
  const std::string after = std::to_string(7 + levels);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      pageAround ? "<< /Type /Pages /Kids [" + before + " 0 R 4 0 R " + after + " 0 R] /Count 3 >>"
                 : "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> /XObject "
      "<< /X 5 0 R >> >> /Contents " +
          std::to_string(5 + levels) + " 0 R >>"};
  for (int level = 0; level < levels; ++level) {
    std::string stream;
    std::string resources;
    if (level + 1 == levels) {
      stream = "BT /F1 6 Tf";
      for (int i = 0; i < 10; ++i) stream += " 1 0 0 1 " + std::to_string(20 + 7 * i) + " 20 Tm (x) Tj";
      stream += " ET";
      resources = "<< /Font << /F1 3 0 R >> >>";
    } else {
      for (int i = 0; i < 10; ++i) {
        stream += "q 1 0 0 1 " + std::to_string((i % 5) * (3 + level)) + " " +
                  std::to_string((i / 5) * (5 + 3 * level)) + " cm /X Do Q ";
      }
      resources = "<< /XObject << /X " + std::to_string(6 + level) + " 0 R >> >>";
    }
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources +
                      " /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  objects.push_back("<< /Length 5 >>\nstream\n/X Do\nendstream");
  if (pageAround) {
    const std::string content = std::to_string(8 + levels);
    for (int page = 0; page < 2; ++page) {
      objects.push_back(
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
          "/Contents " +
          content + " 0 R >>");
    }
    const std::string stream = pageAround->empty()
                                   ? std::string()
                                   : "BT /F1 12 Tf 40 700 Td (" + pdfLiteral(*pageAround) + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  return pdfFileOf(objects);
}

}  // namespace quorvel::testing_support
