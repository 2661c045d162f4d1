// A folder source's worth of small notes for the benchmarks and the crash test, the same on every
// run (fixed seed): 20,000 text files (or as many as asked) of 0.5 to 4 KB, Markdown and plain text
// alternating, spread over 200 folders, dated a minute apart in the past.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::bench {

struct TextFolderCorpus {
  // Words of several languages, so that the text is not ASCII only.
  static const std::vector<std::string>& words() {
    static const std::vector<std::string> pool = {
        "harbour", "ledger",  "quarterly", "report",  "the",    "of",     "and",     "river",  "timeline",
        "notes",   "meeting", "budget",    "summary", "draft",  "review", "project", "update", "garden",
        "letters", "archive", "über",      "déjà",    "façade", "naïve",  "Zürich",  "année",  "señor"};
    return pool;
  }

  static constexpr int kFileCount = 20'000;
  static constexpr std::uint32_t kDefaultSeed = 20240601;
  static constexpr int kFolderCount = 200;
  static constexpr std::size_t kMinBytes = 512;
  static constexpr std::size_t kMaxBytes = 4096;

  // The texts of the notes one after the other, the same for the same seed.
  class Texts {
   public:
    explicit Texts(std::uint32_t seed = kDefaultSeed)
        : random_(seed), size_(kMinBytes, kMaxBytes), pick_(0, words().size() - 1) {}
    // The text of note i (the notes are drawn in order from 0).
    std::string next(int i) {
      const std::size_t wanted = size_(random_);
      std::string text = "# Note " + std::to_string(i) + "\n\n";
      for (int word = 1; text.size() < wanted; ++word) {
        text += words()[pick_(random_)];
        text += word % 12 == 0 ? ".\n" : " ";
      }
      // Never through the middle of a character.
      std::size_t cut = wanted;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      return text;
    }

   private:
    std::mt19937 random_;
    std::uniform_int_distribution<std::size_t> size_;
    std::uniform_int_distribution<std::size_t> pick_;
  };

  // Writes fileCount notes below root (made when missing); returns the bytes written. Throws when a
  // file cannot be written.
  static std::int64_t write(const std::filesystem::path& root, std::uint32_t seed = kDefaultSeed,
                            int fileCount = kFileCount) {
    Texts texts(seed);
    const auto now = std::chrono::system_clock::now();
    std::int64_t total = 0;
    for (int i = 0; i < fileCount; ++i) {
      const std::filesystem::path folder = root / ("folder" + std::to_string(i % kFolderCount));
      std::filesystem::create_directories(folder);
      const std::filesystem::path file =
          folder / ("note" + std::to_string(i) + (i % 2 == 0 ? ".md" : ".txt"));
      const std::string text = texts.next(i);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) throw std::runtime_error("cannot write " + file.string() + " (disk full?)");
      const auto dated = std::chrono::duration_cast<std::chrono::seconds>(
                             (now - std::chrono::minutes(fileCount - i)).time_since_epoch())
                             .count();
      const timespec times[2] = {{static_cast<time_t>(dated), 0}, {static_cast<time_t>(dated), 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      total += static_cast<std::int64_t>(text.size());
    }
    return total;
  }

  // Every file below root, in the order of their paths.
  static std::vector<std::filesystem::path> files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

}  // namespace quorvel::bench
