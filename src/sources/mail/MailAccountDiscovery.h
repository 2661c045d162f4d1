// The Mail accounts of the current user, as the Mail sheet offers them when a Mail source is added:
// read from Mail's own files below $HOME/Library (its version folders, its preferences with the
// account order, the accounts map of the newest version) and from the system accounts database.
// Everything is read and nothing written; nothing is cached, logged or thrown: whatever cannot be
// read is left out. Synchronous and free of shared state, so any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/mail/MailSystemAccountIdentity.h"

namespace quorvel {

// One account offered in the Mail sheet. The path is relative to the Mail data folder: the version
// folder's name, "/" and the account folder's name.
struct MailAccountCandidate {
  bool operator==(const MailAccountCandidate&) const = default;

  std::string accountPath;
  std::string displayName;
};

// One entry of Mail's own account order; local is the "On My Mac" account.
struct MailAccountOrderingEntry {
  bool operator==(const MailAccountOrderingEntry&) const = default;

  std::string guid;
  bool isLocal = false;
};

// The account folders of every version folder, newest version first.
struct MailAccountPathIndex {
  bool operator==(const MailAccountPathIndex&) const = default;

  // Folder name that is a GUID, exactly as listed, to its path; the newest version's folder wins.
  std::map<std::string, std::string, std::less<>> pathByGUID;
  // The key of every other folder name to the paths that have it, in scan order.
  std::map<std::string, std::vector<std::string>, std::less<>> pathsByKey;
  // Every account folder, in scan order.
  std::vector<std::string> allPaths;
};

struct MailAccountDiscovery {
  // Mail's account GUID to the account's address.
  using AccountsMap = std::map<std::string, std::string, std::less<>>;
  // Identifier of the system accounts database to that account's names.
  using Identities = std::map<std::string, MailSystemAccountIdentity, std::less<>>;

  static constexpr std::string_view kLocalAccountName = "On My Mac";
  static constexpr std::string_view kFallbackAccountName = "Mail account";

  MailAccountDiscovery() = delete;

  // Mail's order first (each GUID once), then every other account folder in plain string order.
  // Empty when the Mail data folder cannot be listed or holds no version folder.
  static std::vector<MailAccountCandidate> discoverMailAccounts(const std::filesystem::path& home);

  // $HOME/Library/Mail.
  static std::filesystem::path mailRoot(const std::filesystem::path& home);
  static MailAccountPathIndex discoverMailAccountPaths(const std::filesystem::path& mailRoot,
                                                       std::vector<std::string> versionDirs);
  // The "AccountOrdering" of Mail's preferences; empty when it cannot be read in that shape.
  static std::vector<MailAccountOrderingEntry> mailAccountOrderingEntries(const std::filesystem::path& home);
  static AccountsMap loadMailAccountsMap(const std::filesystem::path& mailRoot, std::string_view version);
  // From the given database file, else $HOME/Library/Accounts/Accounts4.sqlite, opened read-only.
  static Identities loadMailAccountIdentities(
      const std::filesystem::path& home, const std::optional<std::filesystem::path>& database = std::nullopt);
  // The normalised user name, parent user name and mapped address of the account, each once.
  static std::vector<std::string> mailAccountPathLookupKeys(std::string_view guid,
                                                            const AccountsMap& accountsMap,
                                                            const Identities& accountIdentities);
  static std::string resolveMailAccountDisplayName(std::string_view guid,
                                                   std::string_view accountPathComponent, bool isLocal,
                                                   const AccountsMap& accountsMap,
                                                   const Identities& accountIdentities);

  // The rules for the texts Mail writes.
  // The trimmed text is a UUID: 8-4-4-4-12 hexadecimal digits in either case.
  static bool isMailAccountGUID(std::string_view text);
  // What an account folder name or account URL says about the address: scheme, trailing "/" and
  // "IMAP-"/"POP-" prefix dropped, percent-decoded, trimmed, lower-cased; none when empty or a GUID.
  static std::optional<std::string> normalizedMailAccountPathKey(const std::optional<std::string>& text);
  // The address of an "imap://" or "pop://" URL (scheme tested in any case, dropped only in lower
  // case); none for another scheme.
  static std::optional<std::string> decodeEmail(std::string_view accountURL);
  // A folder name as a last-resort account name: "IMAP-"/"POP-" dropped; none when empty or a GUID.
  static std::optional<std::string> sanitizedMailAccountFallbackName(std::string_view name);
  // The trimmed label when it is not empty and not a GUID.
  static std::optional<std::string> normalizeMailAccountLabel(const std::optional<std::string>& label);
  // The number after the first character of a version folder's name ("V10" gives 10).
  static std::optional<std::int64_t> mailVersionNumber(std::string_view name);
  // Higher numbers first, numbered names before the others, those in descending string order.
  static bool isMailVersionNewer(std::string_view lhs, std::string_view rhs);
  // The platform's plain string order: code points of the canonically composed texts.
  static bool plainStringLess(std::string_view lhs, std::string_view rhs);
  // Decodes every "%XX"; none when a "%" lacks two hex digits or the result is not UTF-8.
  static std::optional<std::string> strictPercentDecoded(std::string_view text);
};

}  // namespace quorvel
