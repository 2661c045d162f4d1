/*
 * Works out how items of each source type are identified, opened, titled and drawn, from their
 * JSON metadata, title and display name. The helpers at the top read metadata by key and turn a
 * missing or wrong-kind value into an empty optional; the adapters below chain these optionals
 * into their fallbacks. Web and application links go through Url::parse and files through
 * fileURLText before they are handed out. Nothing here changes an item, and the state shared
 * between calls is a few constants built on first use, so calls need no particular order.
 */
#include "database/sources/SourceAdapter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/net/CanonicalURL.h"
#include "core/net/ProductWebsite.h"
#include "core/net/Url.h"
#include "core/net/YouTubeMetadata.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"

namespace quorvel {

namespace {

using Json = nlohmann::json;
using Metadata = std::optional<Json>;

// ---- Metadata values ----------------------------------------------------------------------------

const Json* member(const Metadata& metadata, std::string_view key) {
  // An absent metadata object, or one that is an array, a text or null, reads as having no keys.
  // The pointer returned below points into the caller's metadata, so it must not outlive that
  // object or a change to it.
  if (!metadata || !metadata->is_object()) return nullptr;
  const auto found = metadata->find(key);
  return found == metadata->end() ? nullptr : &*found;
}

std::optional<std::string> text(const Metadata& metadata, std::string_view key) {
  const Json* value = member(metadata, key);
  // A value of another kind counts as missing: a number under "filepath" gives nothing. An empty
  // text is still a value here; callers that want it to fall through use nonEmptyText.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  // Turning "" into no value lets callers pick the next choice with value_or or a plain if.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> nonEmptyText(const Metadata& metadata, std::string_view key) {
  return nonEmpty(text(metadata, key));
}

const Json& metadataObject(const Item& item) {
  // Static because the function returns a reference. It is a null JSON value, which stands for
  // missing metadata in the calls to YouTubeMetadata; the conditional below yields a reference to
  // one of two existing objects, so no metadata is copied.
  static const Json kNone;
  return item.metadata ? *item.metadata : kNone;
}

template <typename Number>
std::string decimal(Number number) {
  // Large enough for each type used here: a 64-bit integer takes at most 20 characters and the
  // shortest round-trip form of a double at most 24, so to_chars cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

// The plain text of a value of any kind, as an identifier: text as it is, numbers in locale-free
// decimal (a whole number written as 123.0 still gives "123", so one entry keeps one identifier),
// booleans as "true"/"false", containers as compact JSON. Null is no value.
std::optional<std::string> plainText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // The library's mark for a parse that failed without throwing; it holds nothing to name, so it
    // is treated like null.
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return decimal(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because the library stores non-negative parsed integers as
      // unsigned: 18446744073709551615 read as a signed 64-bit value would come out as -1.
      return decimal(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
      // The integer route matters because to_chars picks the shortest form: 100000.0 would become
      // "1e+05", while the integer 100000 gives "100000", and one entry would have two
      // identifiers. Up to 2^53 each whole number has an exact double, and the limit also keeps
      // the cast within 64 bits.
      if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= kExactIntegerLimit) {
        return decimal(static_cast<std::int64_t>(number));
      }
      // Fractions, larger magnitudes and non-finite numbers take the shortest text that reads back
      // as the same double, such as "12.5".
      return decimal(number);
    }
    default:
      // Arrays, objects and binary values end here. The indent of -1 keeps the text on one line,
      // and the replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// ---- Paths ---------------------------------------------------------------------------------------

// The text after the last "/", trailing slashes ignored; empty for a path of slashes only.
std::string_view lastPathComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The result is a view into the caller's text: "notes/a.md/" has already lost its slash and
  // gives "a.md", and a path without any slash is returned whole.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension's dot is in a file name, or npos: a leading dot starts a hidden name and a
// trailing dot has no extension after it.
std::size_t extensionDot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".profile" and "draft." have no extension by this rule, while "archive.tar.gz" has "gz", since
  // the search starts from the end.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = extensionDot(name);
  // The test is needed: npos + 1 wraps round to 0, and substr would return the whole name as its
  // own extension.
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// No test is needed here, because substr(0, npos) is the whole name.
std::string_view withoutExtension(std::string_view name) { return name.substr(0, extensionDot(name)); }

std::string_view trimmingSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The path less the extension of its last component; the path must not end in "/".
std::string_view deletingPathExtension(std::string_view path) {
  const std::string_view name = lastPathComponent(path);
  // Replaces the length of the last component by the length of its stem: "guides/sets.md" has 14
  // characters, so 14 - 7 + 4 = 11 keeps "guides/sets". With a slash at the end the name would no
  // longer finish where the path does, and the sum would cut in the wrong place.
  return path.substr(0, path.size() - name.size() + withoutExtension(name).size());
}

// The last path component of "filepath" less its extension, when that leaves any text.
std::optional<std::string> fileStem(const Item& item) {
  const auto path = text(item.metadata, "filepath");
  if (!path) return std::nullopt;
  // Copied into a string because the views point into the local path. A path of slashes only
  // becomes no value, and a hidden name such as ".md" is kept whole.
  return nonEmpty(std::string(withoutExtension(lastPathComponent(*path))));
}

// ---- Addresses -----------------------------------------------------------------------------------

std::optional<std::string> parsed(const std::string& text) {
  const std::optional<Url> url = Url::parse(text);
  if (!url) return std::nullopt;
  // Hands back the text of the parsed address rather than the input, so what callers get has been
  // through Url::parse.
  return url->absoluteString();
}

std::optional<std::string> fileURL(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return fileURLText(*path);
}

std::optional<std::string> documentationURL(std::string_view pagePath) {
  std::string text = "https://";
  text += ProductWebsite::kHost;
  text += ProductWebsite::kDocumentationPath;
  // Outer slashes go first because the documentation path supplies the separator: "/guides/sets/"
  // is appended as "guides/sets".
  text += percentEncodedPath(trimmingSlashes(pagePath));
  return parsed(text);
}

std::optional<std::string> hostOfURL(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const std::optional<Url> url = Url::parse(*address);
  if (!url) return std::nullopt;
  return url->hostName();
}

std::string removingEveryOccurrence(std::string text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

const std::set<std::string>& noExtensions() {
  // One set for the whole run, so the returned reference stays valid after the call; C++ makes
  // this first initialisation safe between threads.
  static const std::set<std::string> kNone;
  return kNone;
}

const std::set<std::string>& markdownExtensions() {
  static const std::set<std::string> kMarkdown{"md"};
  return kMarkdown;
}

}  // namespace

// ---- Defaults ------------------------------------------------------------------------------------

std::optional<std::string> SourceAdapter::extractIdentifier(const Metadata& /*metadata*/) const {
  return std::nullopt;
}

std::optional<std::string> SourceAdapter::openURL(const Item& /*item*/) const { return std::nullopt; }

std::string SourceAdapter::openActionLabel() const { return "Open"; }

std::string SourceAdapter::fallbackTitle(const Item& item) const {
  return item.title.empty() ? item.displayName : item.title;
}

std::string SourceAdapter::iconName(const Item& /*item*/) const { return "doc"; }

std::string SourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kSystemBlue);
}

const std::set<std::string>& SourceAdapter::supportedExtensions() const { return noExtensions(); }

// ---- Obsidian vaults -----------------------------------------------------------------------------

std::optional<std::string> ObsidianSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  // The path is the whole identity, so a note that is moved or renamed yields a different
  // identifier.
  return text(metadata, "filepath");
}

std::optional<std::string> ObsidianSourceAdapter::openURL(const Item& item) const {
  const auto path = text(item.metadata, "filepath");
  if (!path) return std::nullopt;
  return parsed("obsidian://open?path=" + percentEncodedQueryItemPart(*path));
}

std::string ObsidianSourceAdapter::fallbackTitle(const Item& item) const {
  // "/Vault/Ideas.md" gives "Ideas"; a missing path, or one of slashes only, gives the display
  // name.
  return fileStem(item).value_or(item.displayName);
}

std::string ObsidianSourceAdapter::iconName(const Item& /*item*/) const { return "doc.text"; }

std::string ObsidianSourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kMagenta);
}

const std::set<std::string>& ObsidianSourceAdapter::supportedExtensions() const {
  return markdownExtensions();
}

// ---- Folders -------------------------------------------------------------------------------------

const std::set<std::string>& FolderSourceAdapter::sharedSupportedExtensions() {
  static const std::set<std::string> kExtensions{"txt", "md",   "rtf",  "pdf", "html", "htm",
                                                 "png", "jpg",  "jpeg", "gif", "bmp",  "tiff",
                                                 "tif", "heic", "heif", "webp"};
  return kExtensions;
}

std::optional<std::string> FolderSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  return text(metadata, "filepath");
}

std::optional<std::string> FolderSourceAdapter::openURL(const Item& item) const {
  return fileURL(text(item.metadata, "filepath"));
}

std::string FolderSourceAdapter::fallbackTitle(const Item& item) const {
  const auto path = text(item.metadata, "filepath");
  if (!path) return item.displayName;
  // Unlike fileStem this keeps the extension, so "/Work/report.pdf" is titled "report.pdf". A path
  // of slashes only leaves no name and takes the display name.
  return nonEmpty(std::string(lastPathComponent(*path))).value_or(item.displayName);
}

std::string FolderSourceAdapter::iconName(const Item& item) const {
  const auto path = text(item.metadata, "filepath");
  if (!path) return "doc";
  // Lower-cased so that "Scan.PDF" matches "pdf". A name without an extension gives "" and falls
  // through to "doc". Because the answer depends on the item, this adapter leaves iconFollowsItem
  // at its default of true.
  const std::string extension = asciiLowercased(extensionOf(lastPathComponent(*path)));
  if (extension == "pdf") return "doc.richtext";
  if (extension == "txt") return "doc.plaintext";
  if (extension == "md") return "doc.text";
  if (extension == "html" || extension == "htm") return "globe";
  if (extension == "png" || extension == "jpg" || extension == "jpeg") return "photo";
  // Reached by other indexed types too, such as "rtf", "gif" and "heic"; a new extension in the
  // shared set gets this symbol until it has a line above.
  return "doc";
}

std::string FolderSourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kSystemBlue);
}

// ---- Browser clips -------------------------------------------------------------------------------

std::optional<std::string> ChromeSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  // The clip's own id comes before its address, so two clips of one page with different ids stay
  // apart.
  if (auto stableId = text(metadata, "stable_id")) return stableId;
  return text(metadata, "url");
}

std::optional<std::string> ChromeSourceAdapter::openURL(const Item& item) const {
  // A video id that yields no valid address does not end the search: control falls through to the
  // clip's "url".
  if (const auto videoId = YouTubeMetadata::videoId(metadataObject(item))) {
    // The id is one query value: escaping "&", "=" and "+" keeps a stray one from adding items.
    if (auto watchPage =
            parsed(std::string(CanonicalURL::kYouTubeWatchPrefix) + percentEncodedQueryItemPart(*videoId))) {
      return watchPage;
    }
  }
  if (const auto address = text(item.metadata, "url")) return parsed(*address);
  return std::nullopt;
}

std::string ChromeSourceAdapter::fallbackTitle(const Item& item) const {
  if (!item.title.empty()) return item.title;
  return hostOfURL(text(item.metadata, "url")).value_or(item.displayName);
}

std::string ChromeSourceAdapter::iconName(const Item& item) const {
  return YouTubeMetadata::isYouTube(metadataObject(item)) ? "play.circle.fill" : "globe";
}

std::string ChromeSourceAdapter::iconColor(const Item& item) const {
  // Asks the same question as iconName, so the red colour goes with the play symbol and green with
  // the globe; change both together.
  return std::string(YouTubeMetadata::isYouTube(metadataObject(item)) ? SourceIconColor::kSystemRed
                                                                      : SourceIconColor::kSystemGreen);
}

const std::set<std::string>& ChromeSourceAdapter::supportedExtensions() const {
  static const std::set<std::string> kClipFiles{"json"};
  return kClipFiles;
}

// ---- Feedbin articles ----------------------------------------------------------------------------

std::optional<std::string> FeedbinSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  if (auto itemId = text(metadata, "itemId")) return itemId;
  // Read with member rather than text because the id may be a number: 123, 123.0 and "123" all
  // give "feedbin:123". A null id gives no identifier.
  if (const Json* entryId = member(metadata, "feedbin_entry_id")) {
    if (auto entryText = plainText(*entryId)) return "feedbin:" + *entryText;
  }
  return std::nullopt;
}

std::optional<std::string> FeedbinSourceAdapter::openURL(const Item& item) const {
  // Once "original_url" holds a text, its result is final: if it does not parse there is no
  // address, and the display name is not tried.
  if (const auto original = text(item.metadata, "original_url")) return parsed(*original);
  // Without that key the display name itself is tried as an address, escaped first; parsed decides
  // whether it is one.
  return parsed(percentEncoded(item.displayName, UrlCharacters::queryAllowed));
}

std::string FeedbinSourceAdapter::fallbackTitle(const Item& item) const {
  if (auto title = nonEmptyText(item.metadata, "title")) return *title;
  if (const auto host = hostOfURL(text(item.metadata, "original_url"))) {
    // A host that was nothing but "www." says nothing; the titles below say more.
    if (std::string site = removingEveryOccurrence(*host, "www."); !site.empty()) return site;
  }
  if (!item.title.empty()) return item.title;
  return item.displayName;
}

std::string FeedbinSourceAdapter::iconName(const Item& /*item*/) const {
  return "antenna.radiowaves.left.and.right";
}

std::string FeedbinSourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kSystemOrange);
}

const std::set<std::string>& FeedbinSourceAdapter::supportedExtensions() const { return noExtensions(); }

// ---- Mail ----------------------------------------------------------------------------------------

std::optional<std::string> MailSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  // The two prefixes keep message ids and file paths from being mistaken for each other. An empty
  // "message_id" counts as missing and leaves the path to identify the message.
  if (auto messageId = nonEmptyText(metadata, "message_id")) return "mail:" + *messageId;
  if (auto path = text(metadata, "filepath")) return "path:" + *path;
  return std::nullopt;
}

std::optional<std::string> MailSourceAdapter::messageURL(std::string_view messageId) {
  // The brackets are written already escaped and the id is escaped by itself, so pass the id
  // without its angle brackets.
  return parsed("message://%3C" + percentEncoded(messageId, UrlCharacters::queryAllowed) + "%3E");
}

std::optional<std::string> MailSourceAdapter::openURL(const Item& item) const {
  if (const auto messageId = text(item.metadata, "message_id")) {
    // An id whose ":" would read as a port leaves no address; the message's file still opens it.
    if (auto message = messageURL(*messageId)) return message;
  }
  return fileURL(text(item.metadata, "filepath"));
}

std::string MailSourceAdapter::fallbackTitle(const Item& item) const {
  if (auto subject = nonEmptyText(item.metadata, "subject")) return *subject;
  if (!item.title.empty()) return item.title;
  return item.displayName;
}

std::string MailSourceAdapter::iconName(const Item& /*item*/) const { return "envelope"; }

std::string MailSourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kBrown);
}

const std::set<std::string>& MailSourceAdapter::supportedExtensions() const {
  // The file type in which Apple Mail keeps single messages.
  static const std::set<std::string> kMessageFiles{"emlx"};
  return kMessageFiles;
}

// ---- Built-in documentation ----------------------------------------------------------------------

std::optional<std::string> HelpDocsSourceAdapter::extractIdentifier(const Metadata& metadata) const {
  return text(metadata, "filepath");
}

std::optional<std::string> HelpDocsSourceAdapter::openURL(const Item& item) const {
  if (const auto address = text(item.metadata, "url")) {
    // An address that does not parse falls through to the page paths below, where a clip or an
    // article would stop.
    if (auto url = parsed(*address)) return url;
  }
  // This path is taken as it stands, extension included, and its result is final even when it is
  // nothing.
  if (const auto pagePath = text(item.metadata, "url_path")) return documentationURL(*pagePath);
  // The path is appended below the documentation root, so it is read as relative to it:
  // "/guides/sets.md" becomes the page "guides/sets".
  if (const auto path = text(item.metadata, "filepath")) {
    // Slashes first, so "guides/sets.md/" loses its extension too.
    return documentationURL(deletingPathExtension(trimmingSlashes(*path)));
  }
  return std::nullopt;
}

std::string HelpDocsSourceAdapter::fallbackTitle(const Item& item) const {
  // The item's own title wins here, unlike for Obsidian notes; the file name without its extension
  // serves when it is empty.
  if (!item.title.empty()) return item.title;
  return fileStem(item).value_or(item.displayName);
}

std::string HelpDocsSourceAdapter::iconName(const Item& /*item*/) const { return "book"; }

std::string HelpDocsSourceAdapter::iconColor(const Item& /*item*/) const {
  return std::string(SourceIconColor::kSystemBlue);
}

const std::set<std::string>& HelpDocsSourceAdapter::supportedExtensions() const {
  return markdownExtensions();
}

}  // namespace quorvel
