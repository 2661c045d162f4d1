/*
 * Generates test documents on disk and remembers which words went into which file. The constructor
 * fills documents_ in a fixed order; for text, Markdown, HTML and PDF, freshWords invents the
 * words, body sets them into sentences and a writer stores the result. used_ and nextSeed_ carry
 * over between calls, so addText and rewrite can run later and still get words no earlier document
 * has. The same calls in the same order give the same words again.
 */
#include "system/SystemCorpus.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "sources/extraction/DrawnFixtures.h"

namespace quorvel::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWordsPerDocument = 40;
constexpr std::size_t kParaphraseWords = 12;

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A file that could not be opened also ends here, for instance in a missing folder, since
  // ofstream creates none.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::vector<std::string> SystemCorpus::freshWords(std::size_t count) {
  static constexpr std::string_view kConsonants = "bdfgklmnprstvz";
  static constexpr std::string_view kVowels = "aeiou";
  std::vector<std::string> words;
  std::uint64_t state = 0x9E3779B97F4A7C15ull * nextSeed_++;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top 31 bits: the low bits of such a generator repeat after short periods, and the
    // remainder by 14 would show it.
    return static_cast<std::size_t>(state >> 33);
  };
  while (words.size() < count) {
    std::string word;
    for (int syllable = 0; syllable < 4; ++syllable) {
      word += kConsonants[next() % kConsonants.size()];
      word += kVowels[next() % kVowels.size()];
    }
    word += kConsonants[next() % kConsonants.size()];
    // Unique on their first seven letters too, so that no two share a stem.
    const std::string stem = word.substr(0, 7);
    // used_ holds this batch's words too, so a clash inside one document is also caught. With
    // "badofegub" in use, "badofegiz" is refused for its first seven letters, and the loop draws
    // again without counting it.
    const bool taken = std::any_of(used_.begin(), used_.end(), [&stem](const std::string& other) {
      return other.compare(0, 7, stem) == 0;
    });
    if (taken) continue;
    used_.push_back(word);
    words.push_back(std::move(word));
  }
  return words;
}

std::string SystemCorpus::body(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Eight words to a sentence: words 0 to 8 give "The w0 w1 and w2 w3 w4 and w5 w6 w7. The w8".
    // Word 7 adds no space, so the full stop touches it; a count divisible by eight, such as 40,
    // ends just as neatly.
    if (i % 8 == 0) text += i == 0 ? "The " : ". The ";
    text += words[i];
    text += i % 8 == 7 ? "" : (i % 3 == 1 ? " and " : " ");
  }
  text += ".\n";
  return text;
}

std::string SystemCorpus::paraphrase(const CorpusDocument& document) {
  // The minimum keeps the end iterator inside a document of fewer than twelve words; with none,
  // only the two opening words come back.
  std::vector<std::string> chosen(document.words.begin(),
                                  document.words.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                               kParaphraseWords, document.words.size())));
  std::reverse(chosen.begin(), chosen.end());
  std::string text = "something regarding";
  for (const std::string& word : chosen) text += " " + word;
  return text;
}

CorpusDocument SystemCorpus::addText(const fs::path& folder, const std::string& name) {
  // The new document goes to the caller and not into documents_, so documents() and first() do not
  // know it.
  CorpusDocument document{CorpusDocument::Kind::text, folder / name, freshWords(kWordsPerDocument)};
  writeFile(document.file, body(document.words));
  return document;
}

CorpusDocument SystemCorpus::rewrite(const CorpusDocument& document) {
  // Same path, new words. An entry of documents_ passed in keeps its old words, so a caller can
  // check that they are gone.
  CorpusDocument rewritten{CorpusDocument::Kind::text, document.file, freshWords(kWordsPerDocument)};
  writeFile(rewritten.file, body(rewritten.words));
  return rewritten;
}

SystemCorpus::SystemCorpus(const fs::path& folder, std::size_t texts, std::size_t markdowns,
                           std::size_t htmls) {
  fs::create_directories(folder);
  using Kind = CorpusDocument::Kind;
  for (std::size_t i = 0; i < texts; ++i) {
    documents_.push_back(addText(folder, "note-" + std::to_string(i) + ".txt"));
  }
  for (std::size_t i = 0; i < markdowns; ++i) {
    CorpusDocument document{Kind::markdown, folder / ("page-" + std::to_string(i) + ".md"),
                            freshWords(kWordsPerDocument)};
    writeFile(document.file, "---\ntitle: Page " + std::to_string(i) + "\ntags: [journal]\n---\n\n# Page " +
                                 std::to_string(i) + "\n\n" + body(document.words) + "\n- " +
                                 document.words.front() + "\n");
    documents_.push_back(std::move(document));
  }
  for (std::size_t i = 0; i < htmls; ++i) {
    CorpusDocument document{Kind::html, folder / ("article-" + std::to_string(i) + ".html"),
                            freshWords(kWordsPerDocument)};
    const std::string text = body(document.words);
    writeFile(document.file, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Article " +
                                 std::to_string(i) + "</title></head><body><article><h1>Article " +
                                 std::to_string(i) + "</h1><p>" + text + "</p><p>" + text +
                                 "</p></article></body></html>\n");
    documents_.push_back(std::move(document));
  }
  {
    CorpusDocument document{Kind::pdf, folder / "report.pdf", freshWords(kWordsPerDocument)};
    writeTextPdf(document.file, {body(document.words)});
    documents_.push_back(std::move(document));
  }
  {
    // Words a recogniser reads reliably: real ones, large and black on white.
    CorpusDocument document{Kind::image,
                            folder / "scan.png",
                            {"harbour", "lantern", "inventory", "copper", "kettle", "orchard", "ledger"}};
    writeTextPng(document.file, {"Harbour lantern inventory", "copper kettle orchard ledger"});
    documents_.push_back(std::move(document));
  }
  documents_.push_back(CorpusDocument{Kind::blankImage, folder / "blank.png", {}});
  writeTextPng(documents_.back().file, {});
  documents_.push_back(CorpusDocument{Kind::empty, folder / "empty.txt", {}});
  writeFile(documents_.back().file, "");
  {
    std::string bytes;
    // 131 is odd, so any 256 steps in a row give every byte value once, zero included: 7, 138, 13
    // and so on, sixteen rounds in all. The .txt name leaves only the content to tell that this is
    // no text.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
    documents_.push_back(CorpusDocument{Kind::binary, folder / "blob.txt", {}});
    writeFile(documents_.back().file, bytes);
  }
}

const CorpusDocument& SystemCorpus::first(CorpusDocument::Kind kind) const {
  for (const CorpusDocument& document : documents_) {
    if (document.kind == kind) return document;
  }
  // Reached when a count given to the constructor was zero, for instance no HTML. References
  // returned above are not moved by addText or rewrite, as neither adds to documents_.
  throw std::logic_error("no such document in the corpus");
}

}  // namespace quorvel::testing_support
