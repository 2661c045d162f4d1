// The item page and the original file behind a folder or vault item. The item page renders the item
// handler's own answer; the original is served only from inside its source's folder, with links
// resolved before the check, so neither a link nor ".." leads out of it.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/files/FileConfinement.h"
#include "core/files/PathExtension.h"
#include "core/net/Url.h"
#include "core/text/HtmlEscaping.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/text/YAMLFrontmatter.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/WholeFile.h"
#include "search/SearchQuery.h"
#include "sources/extraction/TextFileReading.h"
#include "web/api/WebOriginalFileAnswer.h"
#include "web/http/HTTPFileBody.h"
#include "web/pages/WebMarkdownPieces.h"
#include "web/pages/WebPageScripts.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

using ItemPageQuery = std::map<std::string, std::optional<std::string>>;

// The timeline state the item page hands back to the timeline in its links.
struct ItemPageTimelineState {
  std::int64_t page = 1;
  std::string source = "all";
  std::optional<std::string> q;
  SearchScope scope = SearchScope::full;

  ItemPageQuery query() const {
    return {{"page", std::to_string(page)},
            {"source", source},
            {"q", q},
            {"scope", std::string(rawValue(scope))}};
  }
};

ItemPageTimelineState itemPageTimelineState(const HTTPRequest& request) {
  ItemPageTimelineState state;
  const auto value = [&request](std::string_view name) -> std::optional<std::string> {
    const auto found = request.query.find(std::string(name));
    if (found == request.query.end()) return std::nullopt;
    return found->second;
  };
  if (const auto page = value("page"))
    state.page = std::max<std::int64_t>(WebServer::parseQueryInteger(*page).value_or(1), 1);
  if (const auto source = value("source")) state.source = trimWhitespaceAndNewlines(*source);
  if (const auto q = value("q")) {
    std::string trimmed = trimWhitespaceAndNewlines(*q);
    if (!trimmed.empty()) state.q = std::move(trimmed);
  }
  state.scope = searchScopeFromUserFacingRaw(value("scope").value_or("full")).value_or(SearchScope::full);
  return state;
}

std::string itemPageURL(std::string_view path, const ItemPageQuery& query) {
  return WebServer::escapeHTML(WebServer::buildRelativeURL(path, query));
}

// With the status the item page and the JSON routes give the same failure, so a link checker or
// a script sees it.
HTTPResponse originalErrorPage(std::string_view title, std::string_view message, int statusCode) {
  return HTTPResponse::html(WebServer::simpleErrorPage(title, message), statusCode, {});
}

// What the original-file route needs of an item.
struct OriginalInfo {
  std::string sourceType;
  std::string sourceNamespace;
  std::string filepath;
};

// The path, with its links resolved as far as it exists and "." and ".." removed, when it lies
// inside the source's folder; nothing otherwise.
std::optional<std::filesystem::path> resolvedInsideSourceFolder(std::string_view filePath,
                                                                std::string_view sourceRootPath) {
  if (filePath.empty() || sourceRootPath.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(sourceRootPath), error);
  if (error) return std::nullopt;
  const std::filesystem::path candidate = std::filesystem::absolute(std::filesystem::path(filePath), error);
  if (error || !isFileInsideFolder(candidate.native(), root.native())) return std::nullopt;
  return resolvedFilesystemPath(candidate);
}

constexpr std::string_view kNotARegularFileMessage = "The original is not a regular file.";
constexpr std::string_view kOutsideSourceRootMessage = "File path is outside the source root.";
constexpr std::string_view kItemNotFoundMessage = "Item not found.";
constexpr std::string_view kRetiredItemMessage = "This item no longer exists.";

// Whether the path names, inside the source's folder, something that is there but that no file
// answer may read: a pipe, a socket, a device, or a link that leads nowhere (a folder is told as
// outside, as before).
bool originalIsNoRegularFile(std::string_view filePath, std::string_view sourceRootPath) {
  // Links are resolved as far as they lead: one left in the path leads to nothing.
  const std::optional<std::filesystem::path> resolved = resolvedInsideSourceFolder(filePath, sourceRootPath);
  if (!resolved) return false;
  std::error_code error;
  switch (std::filesystem::symlink_status(*resolved, error).type()) {
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::socket:
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::symlink:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kMarkdownOriginalCutNote =
    "This file is larger than 16 MiB: only its first 16 MiB are shown.";

// The page of a Markdown original, rendered here in pieces (web/pages/WebMarkdownPieces.h): a
// browser shows the first at once and lays out the others as they are scrolled to, whatever the
// file's size. The page runs no script.
std::string markdownOriginalPage(std::string_view fileName, std::string_view text, bool cut) {
  const std::string name = WebServer::escapeHTML(fileName);
  std::string page = WebServer::standardPageHead(fileName);
  // Room for a page of about twice the text, which most notes' pages are: a page that grows past
  // its room is copied into a larger one, which for a long note costs as much memory again.
  page.reserve(page.size() + name.size() + 2 * text.size() + 4096);
  page += "</head>\n<body>\n<div class=\"wrap\">\n<div class=\"card\">\n<div style=\"font-weight: 700;\">";
  page += name;
  page += "</div>\n";
  if (cut) {
    page += "<div class=\"muted\" style=\"margin-top: 4px;\">";
    page += kMarkdownOriginalCutNote;
    page += "</div>\n";
  }
  page +=
      "</div>\n<div class=\"card\" style=\"margin-top: 14px;\">\n<div id=\"markdown\" class=\"markdown\">\n";
  web_pages::appendMarkdownPiecesHTML(page, text);
  page += "</div>\n</div>\n</div>\n</body>\n</html>\n";
  return page;
}

// The Markdown file's first kMaxTextFileBytes, read from the file opened: bytes that are not UTF-8
// shown as replacement characters, its front matter hidden.
HTTPResponse markdownOriginalResponse(std::string_view fileName, const HTTPFileBody& file) {
  std::string bytes;
  const std::uint64_t wanted = std::min<std::uint64_t>(file.size(), kMaxTextFileBytes);
  bytes.reserve(static_cast<std::size_t>(wanted));
  while (bytes.size() < wanted) {
    const std::size_t before = bytes.size();
    file.appendTo(bytes, before, static_cast<std::size_t>(std::min<std::uint64_t>(wanted - before, 1 << 20)));
    if (bytes.size() == before) break;
  }
  const bool cut = file.size() > kMaxTextFileBytes;
  if (cut) dropCutCharacter(bytes);
  std::string converted;
  const std::string_view text = wellFormedUtf8(bytes, converted);
  std::string joined;
  const std::string_view shown = yamlFrontmatterDisplayView(text, joined);
  // Taken as it is: no text of the note is ever taken for the page's placeholder.
  return HTTPResponse::htmlWithNonce(markdownOriginalPage(fileName, shown, cut),
                                     HTTPResponse::generateCSPNonce(), 200, {});
}

}  // namespace

asio::awaitable<HTTPResponse> WebServer::handleItemPage(std::string stableUUID, const HTTPRequest& request) {
  auto reading = itemAPIResponse(stableUUID);
  const HTTPResponse itemAnswer = co_await std::move(reading);
  const std::optional<APIItemResponse> item = itemAnswer.decodeJSON<APIItemResponse>();
  // The status the JSON route gives the same item, so a link checker or a script sees it gone. An
  // item that was there and went says so, as the window does for its link.
  if (!item) {
    SourcesDatabase& db = contentDatabase();
    auto asking = db.performRead([&db, &stableUUID] {
      return !db.items().getItemByStableUUIDOrAlias(stableUUID) && db.items().isStableUUIDRetired(stableUUID);
    });
    const bool retired = co_await std::move(asking);
    co_return HTTPResponse::html(
        simpleErrorPage("Not Found", retired ? kRetiredItemMessage : kItemNotFoundMessage), 404, {});
  }

  const ItemPageTimelineState state = itemPageTimelineState(request);
  const std::string piece = percentEncodedPath(stableUUID);
  ItemPageQuery starQuery = state.query();
  starQuery["starred"] = item->isStarred ? "0" : "1";

  std::string page = standardPageHead(item->title);
  page +=
      "</head>\n<body>\n<div class=\"wrap\">\n<div class=\"card\">\n"
      "<div class=\"row\" style=\"justify-content: space-between;\">\n<a href=\"";
  page += itemPageURL("/", state.query());
  page +=
      "\" class=\"secondary\">\xE2\x86\x90 Timeline</a>\n"
      "<form method=\"POST\" action=\"/logout\"><button type=\"submit\" class=\"secondary\">Log out</button>"
      "</form>\n</div>\n"
      "<div style=\"font-size: 20px; font-weight: 700; margin-top: 12px;\">";
  page += escapeHTML(item->title);
  page += "</div>\n<div class=\"muted\" style=\"margin-top: 4px;\">";
  page += escapeHTML(item->modifiedAt);
  page +=
      "</div>\n<div class=\"row\" style=\"justify-content: flex-end; margin-top: 12px;\">\n"
      "<form method=\"POST\" action=\"";
  page += itemPageURL("/item/" + piece + "/star", starQuery);
  page += "\"><button type=\"submit\" class=\"secondary\">";
  page += item->isStarred ? "\xE2\x98\x85 Starred" : "\xE2\x98\x86 Star";
  page += "</button></form>\n<a class=\"button secondary\" href=\"";
  page += itemPageURL("/chat", {{"item", stableUUID}});
  page += "\">Chat with item</a>\n";
  if (item->openOriginalURL && !item->openOriginalURL->empty()) {
    page += "<a class=\"button\" href=\"";
    page += escapeHTML(*item->openOriginalURL);
    page += "\" target=\"_blank\" rel=\"noreferrer noopener\">Open original</a>\n";
  }
  page += "</div>\n";
  if (!item->tags.empty()) {
    page +=
        "<div style=\"margin-top: 12px;\">\n<div class=\"muted\">Tags</div>\n"
        "<div class=\"chips\" style=\"margin-top: 6px;\">";
    const std::string currentQuery = state.q.value_or(std::string());
    for (std::size_t index = 0; index < item->tags.size(); ++index) {
      const std::string& tag = item->tags[index];
      ItemPageQuery query = state.query();
      query["page"] = "1";
      query["q"] = queryByAddingTag(currentQuery, tag);
      if (index > 0) page += " ";
      page += "<a class=\"chip\" href=\"";
      page += itemPageURL("/", query);
      page += "\">";
      page += escapeHTML(tag);
      page += "</a>";
    }
    page += "</div>\n</div>\n";
  }
  page += "</div>\n";
  if (item->summary && !item->summary->empty()) {
    page +=
        "<div class=\"card\" style=\"margin-top: 14px;\">\n"
        "<div style=\"font-size: 13px; font-weight: 600; margin-bottom: 8px;\">Summary</div>\n"
        "<div id=\"summary-markdown\" class=\"markdown\" style=\"display: none;\"></div>\n"
        "<pre id=\"summary-raw-markdown\" style=\"white-space: pre-wrap;\">";
    page += escapeHTML(*item->summary);
    page += "</pre>\n</div>\n";
  }
  page +=
      "<div class=\"card\" style=\"margin-top: 14px;\">\n"
      "<div id=\"markdown\" class=\"markdown\" style=\"display: none;\"></div>\n"
      "<pre id=\"raw-markdown\" style=\"white-space: pre-wrap;\">";
  page += escapeHTML(item->content);
  page +=
      "</pre>\n<div class=\"row\" style=\"margin-top: 12px;\">\n"
      "<button type=\"button\" class=\"secondary\" id=\"copy-plain\">Copy as plain text</button>\n"
      "<button type=\"button\" class=\"secondary\" id=\"copy-md\">Copy as markdown</button>\n</div>\n"
      "<div id=\"copy-status\" class=\"muted\"></div>\n</div>\n</div>\n"
      "<script src=\"/static/marked.min.js\"></script>\n<script src=\"/static/app.js\"></script>\n";
  page += web_pages::itemPageScript();
  page += "</body>\n</html>\n";
  co_return HTTPResponse::html(page, 200, {});
}

asio::awaitable<HTTPResponse> WebServer::handleOriginalFile(std::int64_t itemId) {
  SourcesDatabase& db = contentDatabase();
  auto reading = db.performRead([&db, itemId]() -> std::optional<OriginalInfo> {
    const std::optional<Item> item = db.items().getItemById(itemId);
    if (!item) return std::nullopt;
    std::optional<SourceStore::SourceInfo> owner;
    for (auto& source : db.sources().listSources(true, std::nullopt)) {
      if (source.id == item->sourceId) {
        owner = std::move(source);
        break;
      }
    }
    const std::optional<std::string> filepath = item->metadataString("filepath");
    if (!owner || !filepath || filepath->empty()) return std::nullopt;
    return OriginalInfo{owner->type, owner->sourceNamespace, *filepath};
  });
  const std::optional<OriginalInfo> info = co_await std::move(reading);
  if (!info) co_return originalErrorPage("Not Found", "Original file not found.", 404);
  if (info->sourceType != "obsidian" && info->sourceType != "folder") {
    co_return originalErrorPage("Not Available", "This item does not have a local original file.", 404);
  }
  const std::optional<std::filesystem::path> file =
      safeResolvedFileURL(info->filepath, info->sourceNamespace);
  if (!file) {
    if (originalFileIsMissing(info->filepath, info->sourceNamespace))
      co_return originalErrorPage("Not Found", "The original file no longer exists.", 404);
    if (originalIsNoRegularFile(info->filepath, info->sourceNamespace))
      co_return originalErrorPage("Forbidden", kNotARegularFileMessage, 403);
    co_return originalErrorPage("Forbidden", kOutsideSourceRootMessage, 403);
  }

  const std::string fileName(lastPathComponent(file->native()));
  const std::string extension = asciiLowercased(pathExtension(file->native()));
  const bool markdown = extension == "md" || extension == "markdown";
  // Opened by the path checked, with no link followed anywhere on it: a file swapped for a link
  // since the check is refused, never read. A Markdown file's page holds its text, up to the bound
  // every reader of text files keeps to; any other file goes from the file itself, a piece at a
  // time, whatever its size.
  std::shared_ptr<const HTTPFileBody> body;
  std::optional<HTTPResponse> page;
  std::exception_ptr failure;
  try {
    body = HTTPFileBody::open(*file);
    if (markdown) page = markdownOriginalResponse(fileName, *body);
  } catch (const std::system_error& error) {
    // A link put on its path since the check, or something else than a file in its place.
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::not_a_directory)
      co_return originalErrorPage("Forbidden", kOutsideSourceRootMessage, 403);
    if (error.code() == std::errc::invalid_argument)
      co_return originalErrorPage("Forbidden", kNotARegularFileMessage, 403);
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    co_return originalErrorPage("Error", "Failed to read file: " + describeFailureCause(failure), 500);
  if (page) co_return std::move(*page);
  co_return web_pages::originalFileResponse(std::move(body), fileName, contentType(extension));
}

bool WebServer::originalFileIsMissing(std::string_view filePath, std::string_view sourceRootPath) {
  // Resolved as far as the path exists: what is missing is below the first part that is there,
  // which must be a folder, not a link whose target is gone.
  const std::optional<std::filesystem::path> resolved = resolvedInsideSourceFolder(filePath, sourceRootPath);
  if (!resolved) return false;
  std::error_code error;
  for (std::filesystem::path part = *resolved;; part = part.parent_path()) {
    const std::filesystem::file_status status = std::filesystem::symlink_status(part, error);
    if (status.type() != std::filesystem::file_type::not_found)
      return part != *resolved && status.type() == std::filesystem::file_type::directory;
    if (part == part.parent_path()) return false;
  }
}

std::optional<std::filesystem::path> WebServer::safeResolvedFileURL(std::string_view filePath,
                                                                    std::string_view sourceRootPath) {
  if (filePath.empty() || sourceRootPath.empty()) return std::nullopt;
  if (filePath.find('\0') != std::string_view::npos || sourceRootPath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code error;
  const std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(sourceRootPath), error);
  if (error) return std::nullopt;
  const std::optional<std::filesystem::path> resolvedRoot = resolvedFilesystemPath(root);
  if (!resolvedRoot || !std::filesystem::is_directory(*resolvedRoot, error)) return std::nullopt;
  const std::filesystem::path candidate = std::filesystem::absolute(std::filesystem::path(filePath), error);
  if (error) return std::nullopt;
  if (!isFileInsideFolder(candidate.native(), resolvedRoot->native())) return std::nullopt;
  const std::optional<std::filesystem::path> resolved = resolvedFilesystemPath(candidate);
  // Resolved once more, the path may lead elsewhere than when it was checked (a link put there
  // meanwhile): what is returned, and opened without following any link, is checked as it stands.
  if (!resolved) return std::nullopt;
  std::string rootPrefix = stripTrailingSlashes(resolvedRoot->native());
  if (rootPrefix.back() != '/') rootPrefix += '/';
  if (!resolved->native().starts_with(rootPrefix)) return std::nullopt;
  // Only a regular file: opening a pipe or a device inside the folder would hold the request forever.
  if (!std::filesystem::is_regular_file(*resolved, error)) return std::nullopt;
  return resolved;
}

}  // namespace quorvel
