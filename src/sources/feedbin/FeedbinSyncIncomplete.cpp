/*
 * Builds the exception that reports a partly delivered sync: the message, the grouped causes and
 * the signature. Skipped entries are first folded into one cause per fault, and both the message
 * and the stored causes come from that grouping. The message is composed once, during
 * construction, because the base exception takes it there. The retry answer and the signature are
 * worked out on request from the stored causes and the unreached count.
 */
#include "sources/feedbin/FeedbinSyncIncomplete.h"

#include <map>
#include <utility>

namespace quorvel {

namespace {

std::vector<FeedbinSyncIncomplete::SkippedCause> skippedCausesOf(
    const std::vector<FeedbinUnreadableEntry>& skipped) {
  // The key order sets the order of the causes: false sorts before true, so too-large entries come
  // last, and within each group members sort by name.
  std::map<std::pair<bool, std::string>, std::int64_t> counts;
  for (const FeedbinUnreadableEntry& entry : skipped) ++counts[{entry.tooLarge, entry.member}];
  std::vector<FeedbinSyncIncomplete::SkippedCause> causes;
  for (const auto& [key, count] : counts) causes.push_back({key.second, count, key.first});
  return causes;
}

std::string countedEntries(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::int64_t tooLargeTotal(const std::vector<FeedbinSyncIncomplete::SkippedCause>& causes) {
  std::int64_t total = 0;
  for (const auto& cause : causes) total += cause.tooLarge ? cause.count : 0;
  return total;
}

// The shift divides by 1,048,576 and drops any remainder, so the text shows whole megabytes.
std::string sizeBound() { return std::to_string(FeedbinClient::kMaximumAnswerBytes >> 20) + " MB"; }

// What becomes of the missing entries: an entry too large for any answer is passed over while it
// stays starred, every other one is asked for again.
std::string nextSyncSentence(std::int64_t tooLarge, std::int64_t others) {
  if (tooLarge == 0) return "They are tried again at the next sync.";
  if (others == 0) {
    return tooLarge == 1 ? "It is not asked for again while it stays starred."
                         : "They are not asked for again while they stay starred.";
  }
  // Both kinds are present from here on. With tooLarge 2 and others 1 the sentence reads "The 2
  // larger than … are not asked for again while they stay starred; the other is tried again at the
  // next sync."
  const std::string those = tooLarge == 1
                                ? "The one larger than " + sizeBound() + " is"
                                : "The " + std::to_string(tooLarge) + " larger than " + sizeBound() + " are";
  return those + " not asked for again while " + (tooLarge == 1 ? "it stays" : "they stay") + " starred; " +
         (others == 1 ? "the other is" : "the others are") + " tried again at the next sync.";
}

std::string incompleteDescription(const std::vector<FeedbinSyncIncomplete::SkippedCause>& causes,
                                  std::int64_t skipped, std::int64_t unreached, std::int64_t requested,
                                  FeedbinSyncIncomplete::Unreached why) {
  std::string text;
  if (skipped > 0) {
    text += countedEntries(skipped, "starred entry", "starred entries") + " could not be read and " +
            (skipped == 1 ? "was" : "were") + " skipped: ";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) text += ", ";
      const std::int64_t count = causes[i].count;
      text += std::to_string(count);
      // Size is tested before the member, so a too-large entry is described by its size even if it
      // also names a member.
      if (causes[i].tooLarge) {
        text += " larger than " + sizeBound();
      } else if (causes[i].member.empty()) {
        text += count == 1 ? " that is not an entry" : " that are not entries";
      } else {
        text += " with an unreadable \u201c" + causes[i].member + "\u201d";
      }
    }
    text += ".";
  }
  if (unreached > 0) {
    if (!text.empty()) text += "\n\n";
    text += std::to_string(unreached) + " of " +
            countedEntries(requested, "new starred entry", "new starred entries") + " " +
            (unreached == 1 ? "was" : "were") + " not synced: ";
    text += why == FeedbinSyncIncomplete::Unreached::leftOut
                ? std::string("Feedbin's answer to the request for them left ") +
                      (unreached == 1 ? "it" : "them") + " out."
                : std::string(
                      "the request for them failed, and the starred pages read in its place ended "
                      "before them.");
  }
  const std::int64_t tooLarge = tooLargeTotal(causes);
  // Others are the skipped entries that were not too large plus the unreached ones: 3 skipped, 1
  // of them too large, and 2 unreached give 4. This holds only while skipped equals the sum of the
  // cause counts.
  text += "\n\n" + nextSyncSentence(tooLarge, skipped - tooLarge + unreached);
  return text;
}

std::int64_t skippedTotal(const std::vector<FeedbinSyncIncomplete::SkippedCause>& causes) {
  std::int64_t total = 0;
  for (const auto& cause : causes) total += cause.count;
  return total;
}

}  // namespace

// The base is initialised before any member, so the message needs its own grouping and cannot read
// causes_. skipped_ does read causes_, which works because the header declares causes_ first; keep
// that order.
FeedbinSyncIncomplete::FeedbinSyncIncomplete(const std::vector<FeedbinUnreadableEntry>& skipped,
                                             std::int64_t unreached, std::int64_t requested, Unreached why)
    : std::runtime_error(incompleteDescription(
          skippedCausesOf(skipped), static_cast<std::int64_t>(skipped.size()), unreached, requested, why)),
      causes_(skippedCausesOf(skipped)),
      skipped_(skippedTotal(causes_)),
      unreached_(unreached) {}

// False only when nothing was unreached and every skipped entry was too large, for example 2
// skipped, both for size.
bool FeedbinSyncIncomplete::isTriedAgain() const {
  return unreached_ > 0 || skipped_ > tooLargeTotal(causes_);
}

// One unreadable "published", one too-large entry and some unreached give
// "incomplete:skipped=published,size:unreached". Since the causes are sorted, the order in which
// entries arrived does not alter it.
std::string FeedbinSyncIncomplete::signature() const {
  std::string signature = "incomplete";
  if (!causes_.empty()) {
    signature += ":skipped=";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      if (i > 0) signature += ",";
      signature += causes_[i].tooLarge         ? std::string("size")
                   : causes_[i].member.empty() ? std::string("entry")
                                               : causes_[i].member;
    }
  }
  if (unreached_ > 0) signature += ":unreached";
  return signature;
}

}  // namespace quorvel
