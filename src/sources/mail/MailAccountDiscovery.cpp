#include "sources/mail/MailAccountDiscovery.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "sources/mail/PropertyList.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPreferencesPath =
    "Library/Containers/com.apple.mail/Data/Library/Preferences/com.apple.mail.plist";
constexpr std::string_view kAccountsMapPath = "MailData/Signatures/AccountsMap.plist";
constexpr std::string_view kAccountsDatabasePath = "Library/Accounts/Accounts4.sqlite";

// The one query of the system accounts database; nothing from outside enters it.
constexpr const char* kIdentitiesQuery =
    "SELECT a.ZIDENTIFIER, a.ZUSERNAME, a.ZACCOUNTDESCRIPTION, p.ZUSERNAME, p.ZACCOUNTDESCRIPTION "
    "FROM ZACCOUNT a LEFT JOIN ZACCOUNT p ON a.ZPARENTACCOUNT = p.Z_PK "
    "WHERE a.ZIDENTIFIER IS NOT NULL AND TRIM(a.ZIDENTIFIER) != ''";

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLowercased(text.substr(0, prefix.size())) == prefix;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr || !isValidUtf8(text)) return std::string(text);
  const icu::UnicodeString normalized = normalizer->normalize(toUnicode(text), status);
  return U_FAILURE(status) ? std::string(text) : toUtf8(normalized);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view dropOneTrailingSlash(std::string_view text) {
  return text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
}

// A value of a result row, trimmed; none for NULL or blank.
std::optional<std::string> trimmedColumn(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  std::string value =
      trimWhitespaceAndNewlines(std::string_view(reinterpret_cast<const char*>(text), length));
  if (value.empty()) return std::nullopt;
  return value;
}

const MailSystemAccountIdentity* identityOf(std::string_view guid,
                                            const MailAccountDiscovery::Identities& identities) {
  const auto found = identities.find(guid);
  return found == identities.end() ? nullptr : &found->second;
}

std::optional<std::string> mappedAddress(std::string_view guid,
                                         const MailAccountDiscovery::AccountsMap& map) {
  const auto found = map.find(guid);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// ---- Texts ----------------------------------------------------------------------------------------------

bool MailAccountDiscovery::isMailAccountGUID(std::string_view text) {
  const std::string_view trimmed = trimmedView(text);
  if (trimmed.size() != 36) return false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? trimmed[i] != '-' : hexValue(trimmed[i]) < 0) return false;
  }
  return true;
}

std::optional<std::string> MailAccountDiscovery::strictPercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> MailAccountDiscovery::normalizedMailAccountPathKey(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view value = trimmed;
  if (startsWithIgnoringAsciiCase(value, "imap://")) {
    value.remove_prefix(7);
  } else if (startsWithIgnoringAsciiCase(value, "pop://")) {
    value.remove_prefix(6);
  }
  value = dropOneTrailingSlash(value);
  if (value.starts_with("IMAP-")) {
    value.remove_prefix(5);
  } else if (value.starts_with("POP-")) {
    value.remove_prefix(4);
  }
  const std::string decoded = strictPercentDecoded(value).value_or(std::string(value));
  std::string key = lowercased(trimWhitespaceAndNewlines(decoded));
  if (key.empty() || isMailAccountGUID(key)) return std::nullopt;
  return key;
}

std::optional<std::string> MailAccountDiscovery::decodeEmail(std::string_view accountURL) {
  if (!startsWithIgnoringAsciiCase(accountURL, "imap://") &&
      !startsWithIgnoringAsciiCase(accountURL, "pop://")) {
    return std::nullopt;
  }
  std::string_view value = accountURL;
  if (value.starts_with("imap://")) {
    value.remove_prefix(7);
  } else if (value.starts_with("pop://")) {
    value.remove_prefix(6);
  }
  value = dropOneTrailingSlash(value);
  return strictPercentDecoded(value).value_or(std::string(value));
}

std::optional<std::string> MailAccountDiscovery::sanitizedMailAccountFallbackName(std::string_view name) {
  std::string_view value = trimmedView(name);
  if (value.empty() || isMailAccountGUID(value)) return std::nullopt;
  if (value.starts_with("IMAP-")) {
    value.remove_prefix(5);
  } else if (value.starts_with("POP-")) {
    value.remove_prefix(4);
  }
  value = trimmedView(value);
  if (value.empty() || isMailAccountGUID(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MailAccountDiscovery::normalizeMailAccountLabel(
    const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*label);
  if (trimmed.empty() || isMailAccountGUID(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::int64_t> MailAccountDiscovery::mailVersionNumber(std::string_view name) {
  if (characterCount(name) < 2) return std::nullopt;
  std::string_view digits = name.substr(characterPrefix(name, 1).size());
  // A leading "+" is accepted as well as "-"; from_chars takes only the latter.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

bool MailAccountDiscovery::plainStringLess(std::string_view lhs, std::string_view rhs) {
  // UTF-8 bytes order as their code points do.
  return nfc(lhs) < nfc(rhs);
}

bool MailAccountDiscovery::isMailVersionNewer(std::string_view lhs, std::string_view rhs) {
  const std::optional<std::int64_t> left = mailVersionNumber(lhs);
  const std::optional<std::int64_t> right = mailVersionNumber(rhs);
  if (left && right) return *left > *right;
  if (left) return true;
  if (right) return false;
  return plainStringLess(rhs, lhs);
}

// ---- Files ----------------------------------------------------------------------------------------------

fs::path MailAccountDiscovery::mailRoot(const fs::path& home) { return home / "Library" / "Mail"; }

std::vector<MailAccountOrderingEntry> MailAccountDiscovery::mailAccountOrderingEntries(const fs::path& home) {
  const std::optional<PropertyList> preferences = PropertyList::readFile(home / kPreferencesPath);
  if (!preferences) return {};
  const PropertyList* ordering = preferences->find("AccountOrdering");
  const std::vector<PropertyList>* items = ordering != nullptr ? ordering->array() : nullptr;
  if (items == nullptr) return {};
  std::vector<std::string> urls;
  for (const PropertyList& item : *items) {
    const std::string* text = item.string();
    // An array that is not all strings is not the shape Mail writes.
    if (text == nullptr) return {};
    urls.push_back(*text);
  }
  std::vector<MailAccountOrderingEntry> entries;
  for (const std::string& url : urls) {
    std::string_view rest = url;
    bool isLocal = false;
    if (rest.starts_with("local://")) {
      rest.remove_prefix(8);
      isLocal = true;
    } else if (rest.starts_with("imap://")) {
      rest.remove_prefix(7);
    } else if (rest.starts_with("pop://")) {
      rest.remove_prefix(6);
    } else {
      continue;
    }
    rest = dropOneTrailingSlash(rest);
    if (rest.empty()) continue;
    entries.push_back(MailAccountOrderingEntry{std::string(rest), isLocal});
  }
  return entries;
}

MailAccountPathIndex MailAccountDiscovery::discoverMailAccountPaths(const fs::path& mailRoot,
                                                                    std::vector<std::string> versionDirs) {
  std::stable_sort(versionDirs.begin(), versionDirs.end(),
                   [](const std::string& a, const std::string& b) { return isMailVersionNewer(a, b); });
  MailAccountPathIndex index;
  for (const std::string& version : versionDirs) {
    std::error_code error;
    fs::directory_iterator children(mailRoot / version, error);
    if (error) continue;
    for (const fs::directory_iterator end; children != end; children.increment(error)) {
      if (error) break;
      const std::string name = children->path().filename().string();
      if (name.starts_with('.')) continue;
      std::error_code statusError;
      // A link is not followed: only real folders are account folders.
      const fs::file_status status = children->symlink_status(statusError);
      if (statusError || !fs::is_directory(status)) continue;
      if (lowercased(name).find("maildata") != std::string::npos || name.ends_with(".mbox")) continue;
      const std::string path = version + "/" + name;
      index.allPaths.push_back(path);
      if (isMailAccountGUID(name)) {
        index.pathByGUID.try_emplace(name, path);
      } else if (const std::optional<std::string> key = normalizedMailAccountPathKey(name)) {
        index.pathsByKey[*key].push_back(path);
      }
    }
  }
  return index;
}

MailAccountDiscovery::AccountsMap MailAccountDiscovery::loadMailAccountsMap(const fs::path& mailRoot,
                                                                            std::string_view version) {
  const std::optional<PropertyList> document =
      PropertyList::readFile(mailRoot / std::string(version) / kAccountsMapPath);
  const auto* entries = document ? document->dictionary() : nullptr;
  if (entries == nullptr) return {};
  AccountsMap map;
  for (const auto& [guid, value] : *entries) {
    const PropertyList* url = value.find("AccountURL");
    const std::string* text = url != nullptr ? url->string() : nullptr;
    if (text == nullptr) continue;
    map[guid] = decodeEmail(*text).value_or(*text);
  }
  return map;
}

MailAccountDiscovery::Identities MailAccountDiscovery::loadMailAccountIdentities(
    const fs::path& home, const std::optional<fs::path>& database) {
  const fs::path file = database.value_or(home / kAccountsDatabasePath);
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(connection);
    return {};
  }
  Identities identities;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, kIdentitiesQuery, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const std::optional<std::string> identifier = trimmedColumn(statement, 0);
      if (!identifier) continue;
      identities[*identifier] =
          MailSystemAccountIdentity{trimmedColumn(statement, 1), trimmedColumn(statement, 2),
                                    trimmedColumn(statement, 3), trimmedColumn(statement, 4)};
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return identities;
}

std::vector<std::string> MailAccountDiscovery::mailAccountPathLookupKeys(
    std::string_view guid, const AccountsMap& accountsMap, const Identities& accountIdentities) {
  const MailSystemAccountIdentity* identity = identityOf(guid, accountIdentities);
  const std::optional<std::string> sources[] = {identity ? identity->username : std::nullopt,
                                                identity ? identity->parentUsername : std::nullopt,
                                                mappedAddress(guid, accountsMap)};
  std::vector<std::string> keys;
  for (const std::optional<std::string>& source : sources) {
    const std::optional<std::string> key = normalizedMailAccountPathKey(source);
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
  }
  return keys;
}

std::string MailAccountDiscovery::resolveMailAccountDisplayName(std::string_view guid,
                                                                std::string_view accountPathComponent,
                                                                bool isLocal, const AccountsMap& accountsMap,
                                                                const Identities& accountIdentities) {
  if (isLocal) return std::string(kLocalAccountName);
  const MailSystemAccountIdentity* identity = identityOf(guid, accountIdentities);
  const std::optional<std::string> candidates[] = {identity ? identity->username : std::nullopt,
                                                   identity ? identity->parentUsername : std::nullopt,
                                                   mappedAddress(guid, accountsMap),
                                                   identity ? identity->description : std::nullopt,
                                                   identity ? identity->parentDescription : std::nullopt,
                                                   sanitizedMailAccountFallbackName(accountPathComponent)};
  for (const std::optional<std::string>& candidate : candidates) {
    if (std::optional<std::string> label = normalizeMailAccountLabel(candidate)) return *label;
  }
  return std::string(kFallbackAccountName);
}

std::vector<MailAccountCandidate> MailAccountDiscovery::discoverMailAccounts(const fs::path& home) {
  const fs::path root = mailRoot(home);
  std::vector<std::string> versionDirs;
  {
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) return {};
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (error) return {};
      std::string name = entries->path().filename().string();
      if (name.starts_with('V')) versionDirs.push_back(std::move(name));
    }
  }
  if (versionDirs.empty()) return {};
  const std::string newest =
      *std::min_element(versionDirs.begin(), versionDirs.end(),
                        [](const std::string& a, const std::string& b) { return isMailVersionNewer(a, b); });

  const std::vector<MailAccountOrderingEntry> ordering = mailAccountOrderingEntries(home);
  const MailAccountPathIndex index = discoverMailAccountPaths(root, versionDirs);
  const AccountsMap accountsMap = loadMailAccountsMap(root, newest);
  const Identities identities = loadMailAccountIdentities(home);

  std::set<std::string, std::less<>> seenGUIDs;
  std::set<std::string, std::less<>> usedPaths;
  std::vector<MailAccountCandidate> candidates;
  for (const MailAccountOrderingEntry& entry : ordering) {
    if (!seenGUIDs.insert(entry.guid).second) continue;
    std::optional<std::string> path;
    if (const auto byGUID = index.pathByGUID.find(entry.guid); byGUID != index.pathByGUID.end()) {
      path = byGUID->second;
    } else if (!entry.isLocal) {
      for (const std::string& key : mailAccountPathLookupKeys(entry.guid, accountsMap, identities)) {
        const auto listed = index.pathsByKey.find(key);
        if (listed != index.pathsByKey.end() && !listed->second.empty()) {
          path = listed->second.front();
          break;
        }
      }
    }
    if (!path) path = newest + "/" + entry.guid;
    usedPaths.insert(*path);
    const std::string component = fs::path(*path).filename().string();
    candidates.push_back(MailAccountCandidate{
        *path, resolveMailAccountDisplayName(entry.guid, component, entry.isLocal, accountsMap, identities)});
  }

  std::vector<std::string> remaining;
  for (const std::string& path : index.allPaths) {
    if (!usedPaths.contains(path)) remaining.push_back(path);
  }
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const std::string& a, const std::string& b) { return plainStringLess(a, b); });
  for (const std::string& path : remaining) {
    const std::string component = fs::path(path).filename().string();
    candidates.push_back(MailAccountCandidate{
        path, resolveMailAccountDisplayName(component, component, false, accountsMap, identities)});
  }
  return candidates;
}

}  // namespace quorvel
