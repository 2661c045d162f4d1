/*
 * Builds the server's fixed answers: static assets read from the resources directory, and the
 * error responses for rate limits, a full login queue, wrong methods and internal failures. The
 * asset handlers choose a folder, name, type and caching rule and pass them to one shared reader,
 * which turns a missing directory or file into a 404. The error builders come in JSON and HTML
 * forms, and those that ask the client to wait put the same number of seconds in the Retry-After
 * header and in the text.
 */
#include "web/server/WebServer.h"

#include "core/text/TextUtils.h"
#include "platform/Resources.h"
#include "platform/WholeFile.h"

#include <array>
#include <string>

namespace quorvel {

namespace {

constexpr std::string_view kOneDayCaching = "public, max-age=86400";
constexpr std::string_view kJavaScriptType = "application/javascript; charset=utf-8";
constexpr std::string_view kPhosphorPrefix = "/static/phosphor/";
// A closed list: handlePhosphorAsset serves a name only if it equals one of these, so a request
// path such as "../app.js" never becomes part of a file path. A new font file must be added here
// to be reachable.
constexpr std::array<std::string_view, 5> kPhosphorFiles = {"style.css", "Phosphor.woff2", "Phosphor.woff",
                                                            "Phosphor.ttf", "Phosphor.svg"};

HTTPResponse assetNotFound() { return HTTPResponse::text("Not found", 404, {}); }

// Takes the seconds already as text, so callers use one string for this message and for the
// header.
std::string loginQueueFullMessage(const std::string& seconds) {
  return "Too many logins at once. Try again in " + seconds + "s.";
}

// The file in the named folder of the resources, else at their top level; an empty one counts as
// missing, so a half-written copy is never served as the asset.
HTTPResponse staticAssetResponse(const std::optional<std::filesystem::path>& resources,
                                 std::string_view folder, std::string_view name, std::string_view contentType,
                                 std::string_view caching) {
  if (!resources) return assetNotFound();
  // The order matters: a file in the folder wins over one of the same name at the top level, which
  // is read only when the first is missing or empty.
  for (const std::filesystem::path& candidate : {*resources / folder / name, *resources / name}) {
    std::optional<std::string> bytes = platform::readWholeFileIfPresent(candidate);
    if (!bytes || bytes->empty()) continue;
    return HTTPResponse{200,
                        {{"Content-Type", std::string(contentType)}, {"Cache-Control", std::string(caching)}},
                        std::move(*bytes)};
  }
  return assetNotFound();
}

}  // namespace

HTTPResponse WebPageBlocks::rateLimitedAPIResponse(std::int64_t retryAfterSeconds) {
  const std::string seconds = std::to_string(retryAfterSeconds);
  return HTTPResponse::json(web_api::APIErrorResponse{"Too many requests. Try again in " + seconds + "s."},
                            429, {{"Retry-After", seconds}});
}

HTTPResponse WebPageBlocks::methodNotAllowedJSONResponse(std::string_view allow) {
  return HTTPResponse::json(web_api::APIErrorResponse{"Method Not Allowed"}, 405,
                            {{"Allow", std::string(allow)}});
}

// The text is fixed and no cause is passed in, so details of the failure do not reach the client.
HTTPResponse WebPageBlocks::internalServerErrorResponse() {
  return HTTPResponse::json(web_api::APIErrorResponse{"Internal Server Error"}, 500, {});
}

HTTPResponse WebPageBlocks::rateLimitedHTMLResponse(std::int64_t retryAfterSeconds) {
  const std::string seconds = std::to_string(retryAfterSeconds);
  return HTTPResponse::html(simpleErrorPage("Too Many Requests", "Try again in " + seconds + "s."), 429,
                            {{"Retry-After", seconds}});
}

// Answers 503, not the 429 of the rate limit responses, so a client can tell the two apart.
HTTPResponse WebPageBlocks::loginQueueFullAPIResponse(std::int64_t retryAfterSeconds) {
  const std::string seconds = std::to_string(retryAfterSeconds);
  return HTTPResponse::json(web_api::APIErrorResponse{loginQueueFullMessage(seconds)}, 503,
                            {{"Retry-After", seconds}});
}

HTTPResponse WebPageBlocks::loginQueueFullHTMLResponse(std::int64_t retryAfterSeconds) {
  const std::string seconds = std::to_string(retryAfterSeconds);
  return HTTPResponse::html(simpleErrorPage("Service Unavailable", loginQueueFullMessage(seconds)), 503,
                            {{"Retry-After", seconds}});
}

// Expects the extension without its dot, in any ASCII case: "JPG" gives image/jpeg, while ".jpg",
// an empty or an unknown one gives application/octet-stream.
std::string WebPageBlocks::contentType(std::string_view fileExtension) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  // The size must match the rows: a larger one would leave an empty row at the end, which an empty
  // extension would match, giving an empty type.
  static constexpr std::array<Row, 21> kTypes = {{
      {"css", "text/css; charset=utf-8"},
      {"js", kJavaScriptType},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  }};
  const std::string extension = asciiLowercased(fileExtension);
  for (const Row& row : kTypes) {
    if (row.extension == extension) return std::string(row.type);
  }
  return "application/octet-stream";
}

HTTPResponse WebServer::handleMarkedJS() const {
  // A directory set on the server takes precedence over the platform's; if neither exists, the
  // answer is a 404.
  return staticAssetResponse(resourcesDirectory_ ? resourcesDirectory_ : platform::resourcesDirectory(),
                             "Markdown", "marked.min.js", kJavaScriptType, kOneDayCaching);
}

HTTPResponse WebServer::handleAppJS() const {
  // Sent with no-store, unlike the other assets here, so a browser fetches the script anew and
  // does not run a day-old copy against newer pages.
  return staticAssetResponse(resourcesDirectory_ ? resourcesDirectory_ : platform::resourcesDirectory(),
                             "Web", "app.js", kJavaScriptType, "no-store");
}

HTTPResponse WebServer::handlePhosphorAsset(std::string_view path) const {
  if (!path.starts_with(kPhosphorPrefix)) return assetNotFound();
  const std::string_view name = path.substr(kPhosphorPrefix.size());
  bool known = false;
  for (const std::string_view file : kPhosphorFiles) known = known || file == name;
  if (!known) return assetNotFound();
  // Each listed name has a single dot, so "Phosphor.woff2" gives "woff2" and the type font/woff2.
  const std::string_view extension = name.substr(name.find('.') + 1);
  return staticAssetResponse(resourcesDirectory_ ? resourcesDirectory_ : platform::resourcesDirectory(),
                             "Web/phosphor", name, contentType(extension), kOneDayCaching);
}

HTTPResponse WebServer::handleFavicon() const {
  return staticAssetResponse(resourcesDirectory_ ? resourcesDirectory_ : platform::resourcesDirectory(),
                             "Web", "favicon.ico", "image/x-icon", kOneDayCaching);
}

}  // namespace quorvel
