/*
 * Turns an item row into a Markdown document and a file name that is free in a folder. For a name,
 * the best title is picked, sanitised, put behind the date and an optional score, cut to the byte
 * limit and then checked against the folder, with a growing suffix until nothing has it. For a
 * document, the row's content is resolved to the text to show and placed under the item's links.
 * No state is shared between calls apart from the compiled patterns.
 */
#include "sources/export/MarkdownExport.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files/PathExtension.h"
#include "core/net/ItemDeepLinkFormatter.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "platform/Crypto.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The angle brackets let the address hold spaces or an unmatched parenthesis, which would
// otherwise break the Markdown link.
constexpr std::string_view kOriginalLinkOpening = "[Open original](<";
constexpr std::string_view kOriginalLinkClosing = ">)";
constexpr std::string_view kItemLinkOpening = "[Open in tessaro](";
constexpr std::string_view kFilePathKey = "filepath";

// The characters that separate path components or mean something to shells and other file
// systems, each replaced by a space.
constexpr std::string_view kReservedFileNameCharacters = "/\\?%*|\"<>:";

// U+2028 and U+2029 are separators by Unicode category, not control characters, so the control
// test in replaceUnsafeCharacters would miss them without this function.
bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Reserved punctuation, line breaks and control characters (NUL among them) become spaces, the
// right single quotation mark an apostrophe. Ill-formed bytes are kept for the later steps.
std::string replaceUnsafeCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // Moves offset past one character and sets c negative for ill-formed bytes. It advances by at
    // least one byte, so the loop ends on broken input too.
    U8_NEXT(text.data(), offset, length, c);
    // The range test must come before the cast: U+012F narrowed to a char would become 0x2F, a
    // slash, and be replaced by mistake.
    if (c >= 0 && c < 0x80 &&
        kReservedFileNameCharacters.find(static_cast<char>(c)) != std::string_view::npos) {
      out += ' ';
    } else if (c >= 0 && (isNewline(c) || u_charType(c) == U_CONTROL_CHAR)) {
      out += ' ';
    } else if (c == 0x2019) {
      out += '\'';
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
  }
  return out;
}

// Gives a view into the caller's text, empty when every character is in the set; it is valid only
// as long as that text.
std::string_view trimmingCharacters(std::string_view text, std::string_view characters) {
  const std::size_t begin = text.find_first_not_of(characters);
  if (begin == std::string_view::npos) return text.substr(0, 0);
  const std::size_t end = text.find_last_not_of(characters);
  return text.substr(begin, end - begin + 1);
}

// Something (a file, a folder, a link even when dangling) has the name. A name whose state cannot
// be read counts as free: writing it then fails with the real cause instead of the search going
// on forever.
bool isNameTaken(const fs::path& path) {
  std::error_code error;
  // Looks at the link itself, not its target, and reports errors through the code instead of
  // throwing. An unreadable state comes back as type none, a missing entry as not_found.
  const fs::file_status status = fs::symlink_status(path, error);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

std::string MarkdownExport::markdownExportMarkdown(std::string_view stableUUID,
                                                   const std::optional<std::string>& originalURL,
                                                   std::string_view content) {
  std::string document;
  if (originalURL && !isBlank(*originalURL)) {
    document.append(kOriginalLinkOpening).append(*originalURL).append(kOriginalLinkClosing).append("\n");
  }
  document.append(kItemLinkOpening)
      .append(ItemDeepLinkFormatter::kItemLinkPrefix)
      .append(stableUUID)
      .append(")");
  // Content that is blank still yields a single line feed here, so the document always ends in
  // one.
  std::string body = trimWhitespaceAndNewlines(content);
  if (body.empty() || body.back() != '\n') body += '\n';
  document.append("\n\n").append(body);
  return document;
}

std::string MarkdownExport::markdownExportResolvedContent(const MarkdownExportRow& row) {
  // Metadata that cannot be decoded counts as an empty object, so the lookups below need no case
  // of their own.
  const nlohmann::json metadata = Item::decodeMetadata(row.metadataJSON).value_or(nlohmann::json::object());
  std::optional<std::string> filePath;
  // A path entry that is not a string is ignored; get would throw on it.
  if (const auto found = metadata.find(kFilePathKey); found != metadata.end() && found->is_string()) {
    filePath = found->get<std::string>();
  }
  if (!HTMLCleanViewService::isHTMLDerived(row.sourceType, filePath, metadata)) return row.content;
  return HTMLCleanViewService::preferredDisplayContent(row.content, metadata, row.contentHash).text;
}

std::string MarkdownExport::markdownExportTitleForFilename(const MarkdownExportRow& row) {
  if (std::string aiTitle = trimWhitespaceAndNewlines(row.aiTitle); !aiTitle.empty()) return aiTitle;
  if (std::string title = trimWhitespaceAndNewlines(row.title); !title.empty()) return title;
  std::string displayName = trimWhitespaceAndNewlines(row.displayName);
  if (displayName.empty()) return std::string(kUntitledTitle);
  // Must come before the slash test: an address holds slashes too and would be cut down to its
  // last component. A path such as "notes/plan.txt" goes on and gives "plan".
  if (displayName.find("://") != std::string::npos) return displayName;
  if (displayName.find('/') != std::string::npos)
    return std::string(lastPathComponentWithoutExtension(displayName));
  return displayName;
}

std::string MarkdownExport::sanitizeFilenameComponent(std::string_view text) {
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // thread-safe.
  static const Regex whitespaceRuns("\\s+");
  static const Regex hyphenRuns("--+");
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::string(kUntitledFileNameComponent);
  // The steps build on each other. "a/b: c--d." becomes "a b  c--d.", then "a b c--d.", then
  // "a-b-c--d.", then "a-b-c-d." and at last "a-b-c-d". The second trim is needed because reserved
  // characters at the ends have just turned into spaces.
  std::string component =
      trimWhitespaceAndNewlines(whitespaceRuns.replaceAll(replaceUnsafeCharacters(trimmed), " "));
  for (char& c : component) {
    if (c == ' ') c = '-';
  }
  component = hyphenRuns.replaceAll(component, "-");
  // The view points into component itself, so a new string is built from it before the assignment.
  component = std::string(trimmingCharacters(component, "-."));
  if (component.empty()) return std::string(kUntitledFileNameComponent);
  return component;
}

std::string MarkdownExport::truncateToMaxUTF8Bytes(std::string_view text, std::int64_t maxBytes) {
  return std::string(characterPrefixWithinBytes(text, maxBytes));
}

std::string MarkdownExport::truncateFilenameToMaxBytes(std::string_view base, std::string_view suffix,
                                                       std::string_view ext, std::int64_t maxBytes) {
  // With 255 bytes, suffix "-2" and ".md", the base gets 250. The lower bound of 1 applies when
  // suffix and extension alone use up the limit.
  const std::int64_t budget =
      std::max<std::int64_t>(maxBytes - static_cast<std::int64_t>(suffix.size() + ext.size()), 1);
  // Trimmed after the cut, as the cut may fall right behind a hyphen and leave a name like
  // "title-.md".
  std::string name(trimmingCharacters(characterPrefixWithinBytes(base, budget), "-. "));
  if (name.empty()) name = kUntitledFileNameComponent;
  name.append(suffix).append(ext);
  return name;
}

std::string MarkdownExport::markdownExportScorePrefix(double score) {
  std::int64_t milli = 1000;
  // Written as a negation so that NaN, for which every comparison is false, enters this branch and
  // becomes 0. Infinity stays out and counts as 1000.
  if (!(score > 1)) {
    const double clamped = std::isnan(score) || score < 0 ? 0.0 : score;
    milli = static_cast<std::int64_t>(std::round(clamped * 1000.0));
  }
  std::string fraction = std::to_string(milli % 1000);
  // milli lies between 0 and 1000, so the remainder has at most three digits: 5 becomes "005",
  // giving "0-005-". The fixed width makes names sort by score as plain text.
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(milli / 1000) + "-" + fraction + "-";
}

std::string MarkdownExport::markdownExportDatePrefix(std::chrono::system_clock::time_point modifiedAt,
                                                     const DateStringCache& dates) {
  return dates.dayKey(modifiedAt) + "-";
}

std::string MarkdownExport::markdownExportFileName(const MarkdownExportRow& row,
                                                   const MarkdownExportFilenameContext& filenameContext,
                                                   std::optional<std::int64_t> suffix, std::int64_t maxBytes,
                                                   const DateStringCache& dates) {
  std::string base;
  if (filenameContext.scoresByItemId) {
    const auto found = filenameContext.scoresByItemId->find(row.itemId);
    // The score comes first in the name, so a folder sorted by name is ordered by score before
    // date. An item missing from the map gets "0-000-".
    base = markdownExportScorePrefix(found != filenameContext.scoresByItemId->end() ? found->second : 0.0);
  }
  base += markdownExportDatePrefix(row.modifiedAt, dates);
  base += sanitizeFilenameComponent(markdownExportTitleForFilename(row));
  const std::string suffixText = suffix ? "-" + std::to_string(*suffix) : std::string();
  // The suffix is passed apart from the base so that the cut shortens the title and never the
  // number. A scored name may read "0-873-2025-03-14-Weekly-plan-2.md".
  return truncateFilenameToMaxBytes(base, suffixText, kExtension, maxBytes);
}

std::string MarkdownExport::uniqueMarkdownExportFileName(const MarkdownExportRow& row,
                                                         const MarkdownExportFilenameContext& filenameContext,
                                                         const fs::path& folder, std::int64_t maxBytes,
                                                         const DateStringCache& dates) {
  return freeMarkdownExportFileName(row, filenameContext, folder, std::nullopt, maxBytes, dates).name;
}

MarkdownExportFileNameChoice MarkdownExport::freeMarkdownExportFileName(
    const MarkdownExportRow& row, const MarkdownExportFilenameContext& filenameContext,
    const fs::path& folder, std::optional<std::int64_t> fromSuffix, std::int64_t maxBytes,
    const DateStringCache& dates) {
  std::optional<std::int64_t> suffix = fromSuffix;
  // Ends because each round's suffix survives the byte limit and so gives a different name; were
  // it cut off with a long title, the same taken name would come back forever. Nothing is created
  // here, so the same call gives the same name until something takes it.
  while (true) {
    std::string name = markdownExportFileName(row, filenameContext, suffix, maxBytes, dates);
    // The suffix is returned with the name so that a caller can resume the search from it instead
    // of starting over at the plain name.
    if (!isNameTaken(folder / name)) return MarkdownExportFileNameChoice{std::move(name), suffix};
    suffix = nextCollisionSuffix(suffix);
  }
}

std::string MarkdownExport::sha256Hex(std::string_view text) { return platform::sha256Hex(text); }

}  // namespace quorvel
