// Which stored items of a Mail account source no longer belong in the library: messages older than
// the source's cutoff, messages in a mailbox the source never takes in, messages whose file is gone,
// and messages Mail's Envelope Index marks deleted or draft. Reads nothing but the items it is given,
// the file system's answer and the index's answer for each path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/Item.h"
#include "sources/mail/MailMessageParsing.h"

namespace quorvel {

struct MailReconcileDeletion {
  std::int64_t rowId = 0;
  std::string stableItemId;
  // The message file path the scan tested.
  std::string filepath;
  friend bool operator==(const MailReconcileDeletion&, const MailReconcileDeletion&) = default;
};

// What the file system says about a message file. Only a path that does not exist (or runs through
// something that is not a folder) counts as gone; any other failure to look (no permission, an I/O
// error) is unknown, and an unknown file keeps its item.
enum class MailFilePresence { present, gone, unknown };
using MailFilePresenceTest = std::function<MailFilePresence(const std::string& path)>;

// stat(2) of the path: gone for ENOENT and ENOTDIR, unknown for any other error.
MailFilePresence mailFilePresence(const std::string& path);

// What the Envelope Index says of a message file. An index that cannot be read keeps the item.
using MailEnvelopeStatusTest = std::function<EnvelopeIndexLookup(const std::string& path)>;

// For each item in order, the first rule that applies decides: an item without a row id stays; a
// message dated strictly before the cutoff goes (the "date" metadata when it is text with fractional
// seconds, else modifiedAt); a message in an excluded mailbox goes (the "mailbox" metadata when it is
// text, else the mailbox of the path); a message whose file is gone goes; with an envelope test, a
// message the index lists as deleted or draft goes (what a live change of its file would have
// done). The path is the "filepath" metadata when it is text, else the display name. The result
// keeps the input order. Never throws.
std::vector<MailReconcileDeletion> collectMailReconcileDeletions(
    const std::vector<Item>& items, const std::optional<std::chrono::system_clock::time_point>& cutoffDate,
    const MailFilePresenceTest& presence = mailFilePresence, const MailEnvelopeStatusTest& envelope = {});

}  // namespace quorvel
