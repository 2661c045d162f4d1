// Generated inputs for the extraction benchmarks, the same on every run (fixed seeds): web pages
// of 20 to 300 KB built from the parts real pages have (navigation, article text, tables, scripts
// and styles, forms, deeply nested wrappers), and text PDFs of 5 to 30 pages drawn with cairo in a
// temporary folder removed at exit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TemporaryFolder.h"
#include "sources/extraction/DrawnFixtures.h"

namespace quorvel::bench {

// Builds filler text from one small word list and wraps it in HTML or hands it to the PDF writer.
// Each corpus function seeds its own generator and passes it by reference down to the sentences,
// so every draw advances one sequence. Adding, dropping or reordering a draw therefore changes the
// text and sizes that follow it, and timings no longer compare with earlier ones. The accented
// words make the extractors handle multi-byte UTF-8 as well.
inline const std::vector<std::string>& benchWords() {
  static const std::vector<std::string> words = {
      "harbour",  "ledger", "quarterly", "report",  "the",     "of",    "and",    "river",
      "timeline", "notes",  "meeting",   "budget",  "summary", "draft", "review", "project",
      "update",   "garden", "letters",   "archive", "über",    "déjà",  "façade", "naïve",
      "Zürich",   "année",  "señor",     "città",   "wir",     "nous"};
  return words;
}

inline std::string benchSentence(std::mt19937& random, int words) {
  const std::vector<std::string>& pool = benchWords();
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::string sentence;
  for (int i = 0; i < words; ++i) {
    if (i > 0) sentence += ' ';
    sentence += pool[pick(random)];
  }
  // Appended before the capital is set, so sentence[0] exists even for zero words. Only one byte
  // is raised: in "über" it is a UTF-8 lead byte, which toupper leaves alone in the default "C"
  // locale.
  sentence += '.';
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return sentence;
}

// One page of about targetBytes.
inline std::string generateBenchPage(std::mt19937& random, std::size_t targetBytes) {
  std::uniform_int_distribution<int> small(3, 12);
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + benchSentence(random, 6) +
      "</title><style>body{font:16px sans-serif}.nav a{margin:0 4px}table td{padding:2px}</style>"
      "<script>window.analytics=window.analytics||[];function "
      "track(e){analytics.push(e)}</script></head><body>";
  html += "<nav class=\"nav\"><ul>";
  for (int i = 0; i < 30; ++i)
    html += "<li><a href=\"/section/" + std::to_string(i) + "\">" + benchSentence(random, 2) + "</a></li>";
  html += "</ul></nav><main><article>";
  int block = 0;
  // The size is checked between blocks only, so a page overshoots targetBytes by part of its last
  // block plus the footer.
  while (html.size() < targetBytes) {
    switch (block++ % 6) {
      case 0:
      case 1:
        html += "<h2>" + benchSentence(random, small(random)) + "</h2>";
        for (int p = 0; p < 4; ++p)
          html += "<p>" + benchSentence(random, 40) + " <b>" + benchSentence(random, 5) + "</b> " +
                  benchSentence(random, 30) + "</p>\n";
        break;
      case 2: {
        html += "<table><thead><tr><th>Item</th><th>Amount</th><th>Note</th></tr></thead><tbody>";
        for (int r = 0; r < 20; ++r) {
          html += "<tr><td>" + benchSentence(random, 2) + "</td><td>" + std::to_string(r * 37 % 1000) +
                  "</td><td>" + benchSentence(random, 6) + "</td></tr>";
        }
        html += "</tbody></table>";
        break;
      }
      case 3:
        // block has already been incremented here, so the first of these scripts on a page says
        // page:4, not page:3.
        html += "<script type=\"application/ld+json\">{\"@type\":\"Article\",\"headline\":\"" +
                benchSentence(random, 8) + "\"}</script><script>track({page:" + std::to_string(block) +
                ",t:Date.now()});</script>"
                "<noscript><img src=\"/pixel.gif\"></noscript>";
        break;
      case 4:
        html +=
            "<form action=\"/subscribe\"><label>Email</label><input type=\"email\" name=\"e\"><select "
            "name=\"t\">";
        for (int o = 0; o < 12; ++o)
          html += "<option value=\"" + std::to_string(o) + "\">" + benchSentence(random, 2) + "</option>";
        html +=
            "</select><button>Send</button></form><svg width=\"10\" height=\"10\"><circle r=\"4\"/></svg>";
        break;
      case 5: {
        // The wrappers are balanced and put 200 * 21 = 4,200 bytes of tags around a single
        // sentence, so this block costs tag handling rather than text.
        const int depth = 200;
        for (int d = 0; d < depth; ++d) html += "<div class=\"w\">";
        html += "<span>" + benchSentence(random, 12) + "</span>";
        for (int d = 0; d < depth; ++d) html += "</div>";
        break;
      }
    }
  }
  html += "</article></main><footer><p>" + benchSentence(random, 10) + "</p></footer></body></html>";
  return html;
}

// count pages of 20 to 300 KB.
inline std::vector<std::string> generateBenchPages(int count) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> size(20 * 1024, 300 * 1024);
  std::vector<std::string> pages;
  pages.reserve(static_cast<std::size_t>(count));
  // The size comes from the same generator just before the page's own words, so a smaller count
  // gives the first pages of a larger corpus unchanged.
  for (int i = 0; i < count; ++i) pages.push_back(generateBenchPage(random, size(random)));
  return pages;
}

// pages and bytes are sums over all files, from which the PDF benchmark computes its rates.
struct BenchPdfs {
  std::vector<std::filesystem::path> files;
  std::int64_t pages = 0;
  std::int64_t bytes = 0;
};

// count PDFs of 5 to 30 pages, each page about 40 lines of text.
inline BenchPdfs generateBenchPdfs(const std::filesystem::path& folder, int count) {
  std::mt19937 random(20240612);
  std::uniform_int_distribution<int> pageCount(5, 30);
  BenchPdfs pdfs;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> pages;
    const int n = pageCount(random);
    for (int p = 0; p < n; ++p) {
      // The limit is 40 * 90 = 3,600 bytes, not characters: an accented letter counts as two.
      std::string text;
      while (text.size() < 40 * 90) text += benchSentence(random, 12) + ' ';
      pages.push_back(std::move(text));
    }
    const std::filesystem::path file = folder / ("doc" + std::to_string(i) + ".pdf");
    testing_support::writeTextPdf(file, pages);
    pdfs.files.push_back(file);
    pdfs.pages += n;
    // Read back from disk, so the file must be complete by now; file_size throws if it is missing.
    pdfs.bytes += static_cast<std::int64_t>(std::filesystem::file_size(file));
  }
  return pdfs;
}

}  // namespace quorvel::bench
