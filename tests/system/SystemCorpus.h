// The documents of the system road, generated into a folder: plain text, Markdown with front
// matter, HTML, a PDF with a text layer, an image of printed words, an image without any, an
// empty file and a binary one. Every text document is made of words of its own (invented, pronounceable, none
// shared with another document) between a few common ones, so a word names one document alone and a
// paraphrase made of a document's words is nearest to it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing_support {

struct CorpusDocument {
  enum class Kind { text, markdown, html, pdf, image, blankImage, empty, binary };
  Kind kind = Kind::text;
  std::filesystem::path file;
  // The document's own words; none for the blank image, the empty and the binary file.
  std::vector<std::string> words;

  // Whether the pipeline finds text in it to summarise.
  bool hasText() const { return !words.empty(); }
  // The folder's indexer leaves out a file it cannot read as text: it never becomes an item.
  bool becomesItem() const { return kind != Kind::binary; }
};

class SystemCorpus {
 public:
  // Writes the documents into folder (made when missing); the counts are those of the text,
  // Markdown and HTML documents, besides one each of the others.
  SystemCorpus(const std::filesystem::path& folder, std::size_t texts, std::size_t markdowns,
               std::size_t htmls);

  const std::vector<CorpusDocument>& documents() const { return documents_; }
  const CorpusDocument& first(CorpusDocument::Kind kind) const;
  // A further plain-text document in folder, with words of its own.
  CorpusDocument addText(const std::filesystem::path& folder, const std::string& name);
  // The plain-text document written again with new words of its own.
  CorpusDocument rewrite(const CorpusDocument& document);

  // The words of a document said again in another order between other common words.
  static std::string paraphrase(const CorpusDocument& document);
  // The plain body of a document of these words.
  static std::string body(const std::vector<std::string>& words);

 private:
  std::vector<std::string> freshWords(std::size_t count);

  std::vector<CorpusDocument> documents_;
  std::vector<std::string> used_;
  std::size_t nextSeed_ = 1;
};

}  // namespace quorvel::testing_support
