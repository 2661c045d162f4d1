#include "sources/reconcile/IdentityPathKeys.h"

#include "core/identity/FilesystemIdentity.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "platform/Crypto.h"
#include "sources/indexing/StoredContentHash.h"

#include <unicode/normalizer2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Both fingerprints hash the same prefix, so a file and its stored text can be compared by either.
constexpr std::size_t kFingerprintPrefixBytes = FilesystemIdentity::kFingerprintPrefixBytes;

// A name that is not UTF-8 keeps its bytes: converting it would turn different names into the same
// replacement characters.
std::string nfc(std::string text) {
  // ASCII, most paths, is always in NFC.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text;
  }
  if (!isValidUtf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString source = toUnicode(text);
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return text;
  return toUtf8(normalized);
}

// The path as written: absolute against the working directory, "." and ".." and repeated
// separators resolved without asking the file system.
fs::path standardized(std::string_view trimmed) {
  fs::path candidate{std::string(trimmed)};
  if (candidate.is_relative()) {
    std::error_code error;
    const fs::path base = fs::current_path(error);
    if (!error) candidate = base / candidate;
  }
  return candidate.lexically_normal();
}

// Links resolved for the part of the path that exists; the rest stays as written, so a path that is
// gone still has this form.
fs::path weaklyResolved(const fs::path& standardizedPath) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(standardizedPath, error);
  if (error || resolved.empty()) return standardizedPath;
  return resolved.lexically_normal();
}

std::string exactKeyText(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string keyText(const fs::path& path) {
  std::string text = exactKeyText(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return nfc(std::move(text));
}

// The file's path below the root as both are written; nothing when it is not below it.
std::optional<std::string> exactRelativeText(const fs::path& file, const fs::path& root) {
  const std::string fileText = exactKeyText(file);
  const std::string rootText = exactKeyText(root);
  if (rootText.empty() || fileText.size() <= rootText.size() + 1 ||
      fileText.compare(0, rootText.size(), rootText) != 0 || fileText[rootText.size()] != '/') {
    return std::nullopt;
  }
  return fileText.substr(rootText.size() + 1);
}

void addDistinct(std::vector<std::string>& keys, std::string key) {
  if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(std::move(key));
}

bool hasModelTitle(const ItemStore::FilesystemIdentityRow& row) {
  return row.titleModel.has_value() && !isBlank(*row.titleModel);
}

}  // namespace

const std::set<std::string, std::less<>>& identityFingerprintPlaceholders() {
  static const std::set<std::string, std::less<>> kPlaceholders(kExtractionPlaceholders.begin(),
                                                                kExtractionPlaceholders.end());
  return kPlaceholders;
}

bool isIdentityFingerprintPlaceholder(std::string_view text) {
  return identityFingerprintPlaceholders().contains(trimmedView(text));
}

// In the body: resolving the root uses the folder cache, which is built after rootForms_.
IdentityPathKeyMaker::IdentityPathKeyMaker(const fs::path& rootURL) { rootForms_ = forms(rootURL.string()); }

IdentityPathKeyMaker::Keys IdentityPathKeyMaker::keys(std::string_view path) {
  Keys keys;
  const std::vector<fs::path> fileForms = forms(path);
  for (const fs::path& form : fileForms) {
    addDistinct(keys.absolute, keyText(form));
    addDistinct(keys.exactAbsolute, exactKeyText(form));
  }
  for (const fs::path& file : fileForms) {
    for (const fs::path& root : rootForms_) {
      if (std::optional<std::string> relative = FilesystemIdentity::normalizedRelativePath(file, root)) {
        addDistinct(keys.relative, std::move(*relative));
      }
      if (std::optional<std::string> relative = exactRelativeText(file, root)) {
        addDistinct(keys.exactRelative, std::move(*relative));
      }
    }
  }
  return keys;
}

// The two forms of a path (equal when no link is involved); none for a blank path.
std::vector<fs::path> IdentityPathKeyMaker::forms(std::string_view path) {
  const std::string_view trimmed = trimmedView(path);
  if (trimmed.empty()) return {};
  fs::path plain = standardized(trimmed);
  fs::path resolved = linksResolved(plain);
  return {std::move(plain), std::move(resolved)};
}

// What weakly_canonical gives, with each folder resolved once for all its entries: an entry that is
// no link (or is missing) adds nothing to resolve. Links, folders that cannot be resolved and
// anything unusual take the full resolution.
fs::path IdentityPathKeyMaker::linksResolved(const fs::path& standardizedPath) {
  const fs::path name = standardizedPath.filename();
  if (name.empty() || name == "." || name == ".." || !standardizedPath.has_parent_path() ||
      standardizedPath.parent_path() == standardizedPath) {
    return weaklyResolved(standardizedPath);
  }
  std::error_code error;
  const fs::file_status status = fs::symlink_status(standardizedPath, error);
  if (fs::is_symlink(status) || (error && status.type() != fs::file_type::not_found)) {
    return weaklyResolved(standardizedPath);
  }
  const fs::path parent = standardizedPath.parent_path();
  auto folder = resolvedFolders_.find(parent.native());
  if (folder == resolvedFolders_.end()) {
    std::optional<fs::path> resolved;
    std::error_code folderError;
    const fs::path canonical = fs::canonical(parent, folderError);
    if (!folderError && !canonical.empty()) resolved = canonical.lexically_normal();
    folder = resolvedFolders_.emplace(parent.native(), std::move(resolved)).first;
  }
  if (!folder->second) return weaklyResolved(standardizedPath);
  return *folder->second / name;
}

std::vector<std::string> canonicalAbsolutePathKeys(std::string_view path) {
  return IdentityPathKeyMaker().keys(path).absolute;
}

std::vector<std::string> relativePathKeys(std::string_view filePath, const fs::path& rootURL) {
  if (isBlank(filePath)) return {};
  return IdentityPathKeyMaker(rootURL).keys(filePath).relative;
}

std::optional<std::string> contentFingerprintKey(std::string_view content) {
  if (isBlank(content) || isIdentityFingerprintPlaceholder(content)) return std::nullopt;
  const std::string_view prefix = content.substr(0, std::min(content.size(), kFingerprintPrefixBytes));
  return "content:" + std::to_string(content.size()) + ":" + platform::sha256Hex(prefix);
}

bool isRepairContentUnchanged(const std::optional<std::string>& probeContent,
                              const std::optional<std::string>& rowContentHash, DbDate fileModifiedAt,
                              DbDate rowModifiedAt) {
  if (!probeContent) return false;
  if (rowContentHash && *rowContentHash == computeStoredContentHash(*probeContent)) return true;
  // A placeholder is all a row of an image or saved page holds until its text is extracted; an
  // untouched file still matches it.
  return isIdentityFingerprintPlaceholder(*probeContent) &&
         fileModifiedAt <= rowModifiedAt + std::chrono::seconds(1);
}

bool isFilesystemRowRicher(const ItemStore::FilesystemIdentityRow& a,
                           const ItemStore::FilesystemIdentityRow& b) {
  if (a.processingState != b.processingState) return a.processingState > b.processingState;
  if (a.chunkCount != b.chunkCount) return a.chunkCount > b.chunkCount;
  const std::int64_t aSummaries = a.summaryCount + a.fullSummaryCount;
  const std::int64_t bSummaries = b.summaryCount + b.fullSummaryCount;
  if (aSummaries != bSummaries) return aSummaries > bSummaries;
  if (hasModelTitle(a) != hasModelTitle(b)) return hasModelTitle(a);
  if (a.llmTagCount != b.llmTagCount) return a.llmTagCount > b.llmTagCount;
  if (a.totalTagCount != b.totalTagCount) return a.totalTagCount > b.totalTagCount;
  if (a.isStarred != b.isStarred) return a.isStarred;
  const DbDate aIndexed = a.lastIndexed.value_or(DbDate{});
  const DbDate bIndexed = b.lastIndexed.value_or(DbDate{});
  if (aIndexed != bIndexed) return aIndexed > bIndexed;
  return a.id < b.id;
}

}  // namespace quorvel
