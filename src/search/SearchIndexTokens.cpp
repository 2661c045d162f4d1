#include "search/SearchIndexTokens.h"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

namespace {

// The tokenizer and its arguments as the schema declares search_index and content_index with them
// ("tokenize = 'unicode61 remove_diacritics 2'").
constexpr const char* kIndexTokenizer = "unicode61";
constexpr std::array<const char*, 2> kIndexTokenizerArguments = {"remove_diacritics", "2"};

// One tokenizer of the process, over a connection to an empty in-memory database that only lends
// it: the same SQLite library as the indexes, so the same letters and digits count. A tokenizer
// instance folds into a buffer of its own, so one call at a time.
class IndexTokenizer {
 public:
  IndexTokenizer() {
    if (sqlite3_open_v2(":memory:", &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return;
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (api == nullptr) return;
    void* context = nullptr;
    if (api->xFindTokenizer(api, kIndexTokenizer, &context, &methods_) != SQLITE_OK) return;
    std::array<const char*, kIndexTokenizerArguments.size()> arguments = kIndexTokenizerArguments;
    if (methods_.xCreate(context, arguments.data(), static_cast<int>(arguments.size()), &tokenizer_) !=
        SQLITE_OK)
      tokenizer_ = nullptr;
  }

  IndexTokenizer(const IndexTokenizer&) = delete;
  IndexTokenizer& operator=(const IndexTokenizer&) = delete;

  // Nothing when there is no tokenizer to ask.
  std::optional<bool> holdsToken(std::string_view text) {
    if (tokenizer_ == nullptr) return std::nullopt;
    if (text.empty()) return false;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    bool found = false;
    const auto onToken = [](void* found, int, const char*, int length, int, int) {
      if (length <= 0) return SQLITE_OK;
      *static_cast<bool*>(found) = true;
      // Any code but SQLITE_OK ends the tokenizing: one token answers the question.
      return SQLITE_DONE;
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    const int code = methods_.xTokenize(tokenizer_, &found, FTS5_TOKENIZE_QUERY, text.data(),
                                        static_cast<int>(text.size()), onToken);
    if (code != SQLITE_OK && code != SQLITE_DONE) return std::nullopt;
    return found;
  }

 private:
  sqlite3* connection_ = nullptr;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
  std::mutex mutex_;
};

// Never destroyed: a search still running on another thread as the program ends may use it.
IndexTokenizer& indexTokenizer() {
  static IndexTokenizer* const tokenizer = new IndexTokenizer;
  return *tokenizer;
}

}  // namespace

bool holdsIndexedToken(std::string_view text) { return indexTokenizer().holdsToken(text).value_or(true); }

}  // namespace quorvel
