// The words the program shows a user on a Linux desktop: no text of the program's sources (every
// string literal under src/ outside preprocessor lines, adjacent literals joined and escapes read,
// and the help pages and page scripts under resources/) sends the user to a place of the other
// desktop system that has a Linux equivalent: "this Mac", its Keychain (on Linux the keyring), the
// Finder, the signs of its modifier keys ("⌘", "⌥", "⇧", "⌃": on Linux keys are named, as in
// Alt+Return), "System Settings", the Dock, or macOS itself asking or saying something. The few
// texts that must keep such a word are listed with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// One text the program may show, where it stands.
struct SourceText {
  fs::path file;  // relative to the scanned root
  int line = 0;
  std::string text;
};

struct MacWordHit {
  SourceText where;
  std::string word;
};

// A word of the other system, and whether its first letter may be either case ("This Mac" opens a
// sentence); the rest matches exactly, between word boundaries.
struct MacWord {
  std::string_view text;
  bool firstLetterEitherCase = false;
};
constexpr MacWord kMacWords[] = {
    {"this Mac", true}, {"Keychain", true}, {"Finder"},          {"\u2318"}, {"\u2325"},
    {"\u21e7"},         {"\u2303"},         {"System Settings"}, {"Dock"},   {"macOS"},
};

// Texts that keep such a word on purpose: the file, a part of the text, and why.
struct AllowedText {
  std::string_view file;
  std::string_view part;
  std::string_view reason;
};
// The Safari and Shortcut explanations name the other system without these words.
const std::vector<AllowedText> kAllowedTexts = {
    {"src/maintenance/BackupFormat.h", "keychain.json",
     "the name of the secrets' file inside a backup, which earlier backups hold; never shown"},
    {"src/platform/Keychain.cpp", "Keychain.installSystem",
     "names the secret store's class in a programming error, which ends the program unshown"},
};

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the word stands in the text at the offset; a space of the word matches any run of white
// space, as a sentence broken across lines or literals still reads as one.
bool macWordAt(std::string_view text, std::size_t offset, const MacWord& word, std::size_t& end) {
  std::size_t at = offset;
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    const char expected = word.text[i];
    if (expected == ' ') {
      if (at >= text.size() || (text[at] != ' ' && text[at] != '\n' && text[at] != '\t')) return false;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t')) ++at;
      continue;
    }
    if (at >= text.size()) return false;
    const bool same = i == 0 && word.firstLetterEitherCase ? asciiLower(text[at]) == asciiLower(expected)
                                                           : text[at] == expected;
    if (!same) return false;
    ++at;
  }
  end = at;
  return true;
}

std::vector<std::string> macWordsIn(std::string_view text) {
  std::vector<std::string> found;
  for (const MacWord& word : kMacWords) {
    const bool wordy = isWordCharacter(word.text.front());
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
      std::size_t end = 0;
      if (!macWordAt(text, offset, word, end)) continue;
      const bool startsWord = !wordy || offset == 0 || !isWordCharacter(text[offset - 1]);
      const bool endsWord = !wordy || end >= text.size() || !isWordCharacter(text[end]);
      if (startsWord && endsWord) {
        found.emplace_back(word.text);
        break;
      }
    }
  }
  return found;
}

// Reads C++ source as far as this test needs: comments, character literals and digit separators are
// skipped; ordinary and raw string literals (with any encoding prefix) are read, their \u and \U
// escapes decoded, and a run of literals separated only by white space and comments is one text.
class CppStringReader {
 public:
  explicit CppStringReader(std::string_view source) : source_(source) {}

  std::vector<SourceText> texts(const fs::path& file) {
    std::vector<SourceText> found;
    bool lineStart = true;
    while (pos_ < source_.size()) {
      if (skipComment()) continue;
      const char c = source_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        lineStart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      // A preprocessor line (#include "platform/Keychain.h") names files, never a shown text.
      if (c == '#' && lineStart) {
        skipDirective();
        continue;
      }
      lineStart = false;
      if (c == '\'' && !(pos_ > 0 && isWordCharacter(source_[pos_ - 1]))) {
        skipCharacterLiteral();
        continue;
      }
      if (literalStartsHere()) {
        SourceText text{file, line_, {}};
        do {
          readLiteral(text.text);
          skipSpaceAndComments();
        } while (literalStartsHere());
        found.push_back(std::move(text));
        continue;
      }
      ++pos_;
    }
    return found;
  }

 private:
  bool skipComment() {
    if (source_.compare(pos_, 2, "//") == 0) {
      while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
      return true;
    }
    if (source_.compare(pos_, 2, "/*") == 0) {
      const std::size_t end = source_.find("*/", pos_ + 2);
      const std::size_t stop = end == std::string_view::npos ? source_.size() : end + 2;
      line_ += static_cast<int>(std::count(source_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                           source_.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      pos_ = stop;
      return true;
    }
    return false;
  }

  // To the end of the directive's line, over escaped line breaks.
  void skipDirective() {
    while (pos_ < source_.size() && source_[pos_] != '\n') {
      if (source_[pos_] == '\\' && pos_ + 1 < source_.size() && source_[pos_ + 1] == '\n') {
        ++line_;
        ++pos_;
      }
      ++pos_;
    }
  }

  void skipSpaceAndComments() {
    while (pos_ < source_.size()) {
      if (skipComment()) continue;
      const char c = source_[pos_];
      if (c == '\n') ++line_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  void skipCharacterLiteral() {
    ++pos_;
    while (pos_ < source_.size() && source_[pos_] != '\'' && source_[pos_] != '\n') {
      if (source_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    ++pos_;
  }

  // The length of an encoding prefix (u8, u, U, L) and raw marker before the quote at pos_, or
  // npos when no literal starts at pos_.
  std::size_t prefixLength() const {
    if (source_[pos_] == '"') return 0;
    if (pos_ > 0 && isWordCharacter(source_[pos_ - 1])) return std::string_view::npos;
    for (const std::string_view prefix : {"u8R", "uR", "UR", "LR", "R", "u8", "u", "U", "L"}) {
      if (source_.compare(pos_, prefix.size(), prefix) == 0 && pos_ + prefix.size() < source_.size() &&
          source_[pos_ + prefix.size()] == '"')
        return prefix.size();
    }
    return std::string_view::npos;
  }
  bool literalStartsHere() const { return pos_ < source_.size() && prefixLength() != std::string_view::npos; }

  void readLiteral(std::string& out) {
    const std::size_t prefix = prefixLength();
    const bool raw = prefix > 0 && source_[pos_ + prefix - 1] == 'R';
    pos_ += prefix + 1;
    if (raw) {
      const std::size_t open = source_.find('(', pos_);
      const std::string closing = ")" + std::string(source_.substr(pos_, open - pos_)) + "\"";
      const std::size_t end = source_.find(closing, open);
      const std::string_view body = source_.substr(open + 1, end - open - 1);
      out += body;
      line_ += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
      pos_ = end + closing.size();
      return;
    }
    while (pos_ < source_.size() && source_[pos_] != '"' && source_[pos_] != '\n') {
      if (source_[pos_] != '\\') {
        out += source_[pos_++];
        continue;
      }
      const char escape = pos_ + 1 < source_.size() ? source_[pos_ + 1] : '\\';
      pos_ += 2;
      if (escape == 'u' || escape == 'U') {
        const std::size_t digits = escape == 'u' ? 4 : 8;
        const auto code =
            static_cast<UChar32>(std::stoul(std::string(source_.substr(pos_, digits)), nullptr, 16));
        icu::UnicodeString(code).toUTF8String(out);
        pos_ += digits;
      } else if (escape == 'n') {
        out += '\n';
      } else if (escape == 't') {
        out += '\t';
      } else {
        out += escape;
      }
    }
    ++pos_;
  }

  std::string_view source_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isCppFile(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".cpp" || extension == ".h" || extension == ".hpp";
}

bool isShownTextFile(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".md" || extension == ".js" || extension == ".mjs" || extension == ".html" ||
         extension == ".css" || extension == ".json";
}

// The texts of the folders below root: string literals of C++ files, every line of the others.
std::vector<SourceText> shownTextsUnder(const fs::path& root, const std::vector<fs::path>& folders) {
  std::vector<SourceText> texts;
  for (const fs::path& folder : folders) {
    if (!fs::exists(root / folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), root);
      if (isCppFile(entry.path())) {
        const std::string source = fileText(entry.path());
        std::vector<SourceText> found = CppStringReader(source).texts(relative);
        std::move(found.begin(), found.end(), std::back_inserter(texts));
      } else if (isShownTextFile(entry.path())) {
        std::istringstream lines(fileText(entry.path()));
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) texts.push_back({relative, number, line});
      }
    }
  }
  return texts;
}

std::vector<MacWordHit> macWordHits(const std::vector<SourceText>& texts) {
  std::vector<MacWordHit> hits;
  for (const SourceText& text : texts)
    for (std::string& word : macWordsIn(text.text)) hits.push_back({text, std::move(word)});
  return hits;
}

bool allows(const AllowedText& allowed, const MacWordHit& hit) {
  return hit.where.file.generic_string() == allowed.file &&
         hit.where.text.find(allowed.part) != std::string::npos;
}

std::string describe(const MacWordHit& hit) {
  return hit.where.file.generic_string() + ":" + std::to_string(hit.where.line) + ": \"" + hit.word +
         "\" in \"" + hit.where.text + "\"";
}

const std::vector<fs::path> kShownTextFolders = {"src", "resources/HelpDocs", "resources/Web"};

TEST(UserVisibleWordingTest, NoShownTextSendsTheUserToAPlaceOfTheOtherSystem) {
  const fs::path root = QUORVEL_SOURCE_ROOT;
  const std::vector<SourceText> texts = shownTextsUnder(root, kShownTextFolders);
  ASSERT_GT(texts.size(), 1000u) << "the sources were not found below " << root;

  std::vector<std::string> unexpected;
  std::vector<bool> used(kAllowedTexts.size(), false);
  for (const MacWordHit& hit : macWordHits(texts)) {
    const auto allowed = std::find_if(kAllowedTexts.begin(), kAllowedTexts.end(),
                                      [&](const AllowedText& entry) { return allows(entry, hit); });
    if (allowed == kAllowedTexts.end()) {
      unexpected.push_back(describe(hit));
    } else {
      used[static_cast<std::size_t>(allowed - kAllowedTexts.begin())] = true;
    }
  }
  std::string list;
  for (const std::string& line : unexpected) list += "\n  " + line;
  EXPECT_TRUE(unexpected.empty()) << "texts naming a place of the other system:" << list;
  for (std::size_t i = 0; i < kAllowedTexts.size(); ++i)
    EXPECT_TRUE(used[i]) << "no text needs the allowance any more: " << kAllowedTexts[i].file << " \""
                         << kAllowedTexts[i].part << "\"";
}

TEST(UserVisibleWordingTest, FindsAPlantedMacWordInEveryFormATextTakes) {
  struct Case {
    const char* file;
    const char* content;
    std::vector<std::string> words;  // every word the file's texts hold
  };
  const std::vector<Case> cases = {
      {"src/ui/Plain.h", "constexpr auto kText = \"Mixed mode is unavailable on this Mac.\";", {"this Mac"}},
      {"src/ui/Sentence.cpp", "f(\"This Mac has no local model.\");", {"this Mac"}},
      {"src/ui/Joined.h",
       "constexpr auto kText =\n    \"The password stays in your Mac \"  // split\n    \"Keychain.\";",
       {"Keychain"}},
      {"src/ui/Bare.cpp", "f(\"Shared across all Sets and stored in Keychain.\");", {"Keychain"}},
      {"src/ui/Lower.cpp", "f(\"The item could not be found in the keychain.\");", {"Keychain"}},
      {"resources/HelpDocs/keys.md", "Keys are kept in your Keychain.", {"Keychain"}},
      {"src/app/Escaped.cpp", "label(\"Press \\u2318K to search\");", {"\u2318"}},
      {"src/web/Raw.cpp",
       "const char* page = R\"HTML(<p>Open System Settings</p>)HTML\";",
       {"System Settings"}},
      {"src/ui/Prefixed.cpp", "auto text = u8\"Show in Finder\";", {"Finder"}},
      {"src/ui/Asks.cpp", "alert(\"Files:\\n\\nmacOS will ask you to grant access.\");", {"macOS"}},
      {"src/app/Many.cpp",
       "a(\"Keep it in the Dock\"); b('x'); c(1'000); d(\"Reveal in Finder\");",
       {"Dock", "Finder"}},
      {"resources/HelpDocs/page.md", "Open the file in\nFinder, then", {"Finder"}},
      {"resources/Web/app.js", "label.textContent = 'Press ⌘K';", {"\u2318"}},
      // Every modifier key's sign, written or escaped.
      {"src/app/Option.cpp", "card(\"You can also press \\u2325Return.\");", {"\u2325"}},
      {"resources/Web/keys.js", "hint = '⇧⌘K or ⌃⌥Space';", {"\u2318", "\u2325", "\u21e7", "\u2303"}},
      // Not shown: comments and names; other words only look alike.
      {"src/ui/Comment.cpp", "// on this Mac\n/* the Dock */ int currentFinderRevealFilePath = 0;", {}},
      {"src/ui/Alike.cpp", "f(\"Docker on this machine\"); g(\"docked\"); h(\"this MacBook\");", {}},
      // Names of files and keys: an include, a continued directive, and a word inside a key.
      {"src/ui/Names.cpp",
       "#include \"platform/Keychain.h\"\n  #  define NAME \\\n  \"Keychain\"\n"
       "auto key = \"feedbinKeychain\"; auto service = \"KeychainService\";",
       {}},
  };
  for (const Case& c : cases) {
    testing_support::TempDir root;
    fs::create_directories((root.path() / c.file).parent_path());
    std::ofstream(root.path() / c.file) << c.content;
    std::vector<std::string> words;
    for (const MacWordHit& hit : macWordHits(shownTextsUnder(root.path(), kShownTextFolders))) {
      EXPECT_EQ(hit.where.file.generic_string(), c.file);
      words.push_back(hit.word);
    }
    EXPECT_EQ(words, c.words) << c.file;
  }
}

TEST(UserVisibleWordingTest, AJoinedTextIsReportedAtItsFirstLine) {
  testing_support::TempDir root;
  fs::create_directories(root.path() / "src");
  std::ofstream(root.path() / "src/Lines.cpp")
      << "// one\n/* two\n three */\nauto a =\n  \"send URLs \"\n"
         "  \"to this Mac\";\nauto b = R\"(x\ny)\";\nauto c = \"Dock\";\n";
  const std::vector<MacWordHit> hits = macWordHits(shownTextsUnder(root.path(), {"src"}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].where.line, 5);
  EXPECT_EQ(hits[0].where.text, "send URLs to this Mac");
  EXPECT_EQ(hits[1].where.line, 9);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
