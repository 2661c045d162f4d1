/*
 * Turns stored mail items into the list of those to remove. The collecting function settles one
 * path per item and hands it to a test that tries cutoff, mailbox, file and index in that order,
 * stopping at the first match. No state is kept between items or calls.
 */
#include "sources/reconcile/MailReconcileDeletionScan.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "sources/indexing/MailSourceIndexer.h"

namespace quorvel {

MailFilePresence mailFilePresence(const std::string& path) {
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) == 0) return MailFilePresence::present;
  return errno == ENOENT || errno == ENOTDIR ? MailFilePresence::gone : MailFilePresence::unknown;
}

namespace {

// The order saves work: an item matched by date or mailbox costs no file system call and no index
// lookup.
bool isSelected(const Item& item, const std::string& filepath,
                const std::optional<std::chrono::system_clock::time_point>& cutoffDate,
                const MailFilePresenceTest& presence, const MailEnvelopeStatusTest& envelope) {
  if (cutoffDate) {
    std::optional<std::chrono::system_clock::time_point> messageDate;
    if (const std::optional<std::string> date = item.metadataString("date")) {
      messageDate = parseInternetDateTimeWithFractionalSeconds(*date);
    }
    if (messageDate.value_or(item.modifiedAt) < *cutoffDate) return true;
  }
  std::optional<std::string> mailbox = item.metadataString("mailbox");
  if (!mailbox) mailbox = MailSourceIndexer::mailboxName(std::filesystem::path(filepath));
  if (MailSourceIndexer::isExcludedMailbox(mailbox.value_or(std::string()))) return true;
  if (presence(filepath) == MailFilePresence::gone) return true;
  // An empty std::function throws when called, so a scan without an index must stop here.
  if (!envelope) return false;
  const EnvelopeIndexLookup lookup = envelope(filepath);
  // The flags count only under the outcome "listed"; with any other outcome the item stays.
  return lookup.outcome == EnvelopeIndexLookup::Outcome::listed &&
         (lookup.status.isDeleted || lookup.status.isDraft);
}

}  // namespace

std::vector<MailReconcileDeletion> collectMailReconcileDeletions(
    const std::vector<Item>& items, const std::optional<std::chrono::system_clock::time_point>& cutoffDate,
    const MailFilePresenceTest& presence, const MailEnvelopeStatusTest& envelope) {
  std::vector<MailReconcileDeletion> deletions;
  for (const Item& item : items) {
    if (!item.id) continue;
    std::string filepath = item.metadataString("filepath").value_or(item.displayName);
    if (isSelected(item, filepath, cutoffDate, presence, envelope)) {
      // The path is moved out last, after the test has read it.
      deletions.push_back({*item.id, item.itemId, std::move(filepath)});
    }
  }
  return deletions;
}

}  // namespace quorvel
