// Texts for the chunker's benchmarks, the same on every run (fixed seed): an item's worth of prose
// in paragraphs with line ends, blank lines and sentence ends, in several scripts, with a few
// pasted images as 100 KB base64 data URIs; and a text without any place to cut but the size
// limit, the chunker's worst case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

struct ChunkerCorpus {
  static constexpr std::size_t kTenMiB = 10 * 1024 * 1024;
  static constexpr std::size_t kDataURIPayloadBytes = 100 * 1024;
  // One pasted image every this many bytes of prose.
  static constexpr std::size_t kDataURISpacing = 2 * 1024 * 1024;

  // Words of Latin, Cyrillic and CJK scripts and emoji: one to four bytes a scalar.
  static const std::vector<std::string>& words() {
    static const std::vector<std::string> pool = {
        "harbour", "ledger",   "quarterly", "report",  "the",    "of",     "and",
        "river",   "timeline", "notes",     "meeting", "budget", "über",   "déjà",
        "façade",  "Zürich",   "année",     "Привет",  "мир",    "данные", "日本語",
        "文章",    "東京",     "😀",         "🎉",       "naïve",  "résumé", "Ελλάδα"};
    return pool;
  }

  // Prose of at least `bytes` bytes.
  static std::string prose(std::size_t bytes = kTenMiB, std::uint32_t seed = 20240611) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
    std::uniform_int_distribution<int> sentenceWords(5, 20);
    std::uniform_int_distribution<int> paragraphSentences(2, 8);
    std::uniform_int_distribution<int> ending(0, 9);
    std::string text;
    text.reserve(bytes + kDataURIPayloadBytes + 4096);
    std::size_t nextImage = kDataURISpacing / 2;
    while (text.size() < bytes) {
      const int sentences = paragraphSentences(random);
      for (int s = 0; s < sentences; ++s) {
        const int count = sentenceWords(random);
        for (int w = 0; w < count; ++w) {
          if (w > 0) text += ' ';
          text += words()[pick(random)];
        }
        const int end = ending(random);
        text += end == 0 ? "!" : end == 1 ? "?" : ".";
        // Now and then a line end inside the paragraph.
        text += end == 2 ? "\n" : " ";
      }
      text += "\n\n";
      if (text.size() >= nextImage) {
        text += "data:image/png;base64," + base64Payload(random, kDataURIPayloadBytes) + "\n\n";
        nextImage += kDataURISpacing;
      }
    }
    return text;
  }

  // Letters only: no white space, line end or sentence end anywhere.
  static std::string withoutBreaks(std::size_t bytes = kTenMiB) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += kLetters;
    text.resize(bytes);
    return text;
  }

 private:
  static std::string base64Payload(std::mt19937& random, std::size_t bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string payload(bytes, 'A');
    for (char& c : payload) c = kAlphabet[pick(random)];
    payload += "==";
    return payload;
  }
};

}  // namespace quorvel::bench
