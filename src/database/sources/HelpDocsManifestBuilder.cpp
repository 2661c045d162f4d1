/*
 * Builds the documentation manifest from a folder of Markdown pages and the index that lists them.
 * The index is parsed and checked as it is walked, and a page's file is read once its entry has
 * passed. The first problem throws HelpDocsManifestError naming the place, so a returned manifest
 * covers every listed page. Array positions in the index become the navigation order. No clock is
 * read, so unchanged input gives an equal manifest.
 */
#include "database/sources/HelpDocsManifestBuilder.h"

#include "core/net/ProductWebsite.h"
#include "core/text/TextUtils.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/JsonNesting.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvel {

namespace {

using nlohmann::json;

// The last second of the year 9999: a page time beyond it is a typing slip, and every time up to
// it is an exact integer in the double the manifest carries.
constexpr std::int64_t kLatestModifiedAt = 253402300799;

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads the index with its location, so every refusal names the file and the entry at fault.
class IndexReader {
 public:
  // The path serves the messages alone; readIndex() does the reading.
  explicit IndexReader(std::filesystem::path indexPath) : indexPath_(std::move(indexPath)) {}

  // An empty where stands for the top level and leaves that part out. A page entry without its
  // slug reads, after the file name, sections[0].pages[2]: missing "slug". Being noreturn, it lets
  // the callers use a value right after its check.
  [[noreturn]] void refuse(std::string_view where, std::string_view reason) const {
    std::string message = "help index " + inQuotes(indexPath_.string()) + ": ";
    if (!where.empty()) message += std::string(where) + ": ";
    throw HelpDocsManifestError(message + std::string(reason));
  }

  // Hands its argument back so that a check can initialise a reference. Such references lead into
  // the parsed index, which has to outlive them; build() holds it for its whole run.
  const json& object(const json& value, std::string_view where) const {
    if (!value.is_object()) refuse(where, "must be an object");
    return value;
  }

  const json& array(const json& object, const char* key, std::string_view where) const {
    const json& value = required(object, key, where);
    if (!value.is_array()) refuse(where, inQuotes(key) + " must be an array");
    return value;
  }

  std::string text(const json& object, const char* key, std::string_view where) const {
    const json& value = required(object, key, where);
    if (!value.is_string()) refuse(where, inQuotes(key) + " must be text");
    return value.get<std::string>();
  }

  // Titles name a page or section in the help navigation, where a blank one would show nothing.
  std::string title(const json& object, const char* key, std::string_view where) const {
    std::string value = text(object, key, where);
    if (isBlank(value)) refuse(where, inQuotes(key) + " must not be blank");
    return value;
  }

  bool boolean(const json& object, const char* key, std::string_view where) const {
    const json& value = required(object, key, where);
    if (!value.is_boolean()) refuse(where, inQuotes(key) + " must be true or false");
    return value.get<bool>();
  }

  std::int64_t seconds(const json& object, const char* key, std::string_view where) const {
    const json& value = required(object, key, where);
    // A number written with a fraction, even 5.0, is a float to the parser and is refused here.
    if (!value.is_number_integer()) refuse(where, inQuotes(key) + " must be whole seconds since 1970");
    // Compared as unsigned first, because a value above the signed 64-bit range could turn
    // negative when converted. 253402300800 is refused here; -1 is parsed as signed and is caught
    // by the check after the conversion.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(kLatestModifiedAt)) {
      refuse(where, inQuotes(key) + " is out of range");
    }
    const std::int64_t seconds = value.get<std::int64_t>();
    if (seconds < 0 || seconds > kLatestModifiedAt) refuse(where, inQuotes(key) + " is out of range");
    return seconds;
  }

  // A misspelt optional key would otherwise be dropped without a word.
  void onlyKeys(const json& object, std::initializer_list<std::string_view> keys,
                std::string_view where) const {
    // Without this, "navtitle" would pass unnoticed and the page would quietly show its title in
    // the navigation.
    for (const auto& [key, value] : object.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end())
        refuse(where, "unknown key " + inQuotes(key));
    }
  }

 private:
  const json& required(const json& object, const char* key, std::string_view where) const {
    const auto found = object.find(key);
    // A key that is present with null counts as found, and the caller's type check then refuses
    // it.
    if (found == object.end()) refuse(where, "missing " + inQuotes(key));
    return *found;
  }

  std::filesystem::path indexPath_;
};

// A slug is one component of a page's file path and of its web address: only letters, digits,
// "-", "_" and "."; never empty, "." or "..".
bool isSoundSlug(std::string_view slug) {
  // These three need their own test: "." and ".." consist of permitted characters, and all_of is
  // true for an empty range.
  if (slug.empty() || slug == "." || slug == "..") return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    // Explicit ranges keep the result independent of the locale and refuse the bytes of non-ASCII
    // letters. "/" is not among them, so a slug cannot span two components.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// A page path stays a plain path inside the help folder: relative, with no component that is empty,
// "." or "..". Nothing when it is one.
std::optional<std::string> relativePathProblem(std::string_view path) {
  // Each result is a phrase that completes the message of refusePage().
  if (path.empty()) return "is empty";
  if (path.front() == '/') return "is absolute";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    // For the last component end is npos, and substr cuts the oversized length to what is left.
    // With "a/" the second round starts at the end of the text and finds an empty component.
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "has an empty component";
    if (component == "." || component == "..") return "has a " + inQuotes(component) + " component";
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

[[noreturn]] void refusePage(std::string_view relativePath, std::string_view reason) {
  throw HelpDocsManifestError("help page " + inQuotes(relativePath) + ": " + std::string(reason));
}

std::string readPage(const std::filesystem::path& folder, const std::string& relativePath) {
  const std::filesystem::path file = folder / relativePath;
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a file system error also
  // surfaces as a refusal of this page. A directory of that name is refused as well.
  if (!std::filesystem::is_regular_file(file, error))
    refusePage(relativePath, "no such file " + inQuotes(file.string()));
  // Binary mode keeps line endings as they are on every platform, so the content and its hash do
  // not depend on where the manifest is built.
  std::ifstream stream(file, std::ios::binary);
  std::string content{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  // An unopened stream also yields an empty string, so is_open() is what tells it from an empty
  // page.
  if (stream.bad() || !stream.is_open()) refusePage(relativePath, "cannot read " + inQuotes(file.string()));
  // The manifest is JSON text; a page that is not UTF-8 cannot be carried in it.
  if (!isValidUtf8(content)) refusePage(relativePath, "is not UTF-8 text");
  return content;
}

json readIndex(const IndexReader& reader, const std::filesystem::path& indexPath) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(indexPath, error)) reader.refuse("", "no such file");
  std::ifstream stream(indexPath, std::ios::binary);
  std::stringstream text;
  text << stream.rdbuf();
  if (!stream.is_open() || stream.bad()) reader.refuse("", "cannot be read");
  json index = platform::parseBoundedJson(text.str());
  // The parser reports malformed text through a discarded value, which is refused here before
  // anything looks inside it.
  if (index.is_discarded()) reader.refuse("", "is not JSON");
  return index;
}

}  // namespace

// The installer compares this hash with the one the item store holds, so it is made with the
// store's own functions, after inline data-URI images are stripped. Computed any other way, it
// could mark pages as changed at each launch. The manifest's content keeps the images.
std::string HelpDocsManifestBuilder::storedContentHash(std::string_view content) {
  return ItemStore::computeContentHash(ProcessingStateStore::stripDataURIImages(content));
}

HelpDocsManifest HelpDocsManifestBuilder::build(const std::filesystem::path& folder) {
  const std::filesystem::path indexPath = folder / kIndexFileName;
  const IndexReader reader(indexPath);
  const json index = readIndex(reader, indexPath);
  reader.object(index, "");
  reader.onlyKeys(index, {"sections"}, "");

  const std::string siteAddress = "https://" + std::string(ProductWebsite::kHost);
  // "/doc/" without its trailing "/": the page path that follows brings its own.
  const std::string documentationPath(
      ProductWebsite::kDocumentationPath.substr(0, ProductWebsite::kDocumentationPath.size() - 1));

  HelpDocsManifest manifest;
  manifest.version = kManifestVersion;
  manifest.baseURL = siteAddress;
  std::set<std::string> paths;
  // Stays 0 when the index lists no pages.
  std::int64_t newest = 0;

  const json& sections = reader.array(index, "sections", "");
  for (std::size_t sectionIndex = 0; sectionIndex < sections.size(); ++sectionIndex) {
    const std::string sectionWhere = "sections[" + std::to_string(sectionIndex) + "]";
    const json& section = reader.object(sections[sectionIndex], sectionWhere);
    reader.onlyKeys(section, {"slug", "title", "pages"}, sectionWhere);
    const std::string sectionSlug = reader.text(section, "slug", sectionWhere);
    const std::string sectionTitle = reader.title(section, "title", sectionWhere);
    // An empty array is accepted: the section adds no page but still uses up its index, so the
    // next section's number does not move.
    const json& pages = reader.array(section, "pages", sectionWhere);

    for (std::size_t pageIndex = 0; pageIndex < pages.size(); ++pageIndex) {
      const std::string where = sectionWhere + ".pages[" + std::to_string(pageIndex) + "]";
      const json& page = reader.object(pages[pageIndex], where);
      reader.onlyKeys(page, {"slug", "title", "nav_title", "description", "publish", "modified_at"}, where);
      const std::string pageSlug = reader.text(page, "slug", where);

      const std::string relativePath = sectionSlug + "/" + pageSlug + ".md";
      // Both checks are needed. A section slug ".." is caught here, but a page slug ".." gives the
      // component "...md", which is a plain name, and only the slug check refuses it.
      if (const auto problem = relativePathProblem(relativePath)) refusePage(relativePath, *problem);
      for (const std::string* slug : {&sectionSlug, &pageSlug}) {
        if (!isSoundSlug(*slug)) {
          refusePage(relativePath,
                     "slug " + inQuotes(*slug) + " may hold only letters, digits, \"-\", \"_\" and \".\"");
        }
      }
      // Two sections may share a slug as long as their pages differ, since the whole path is
      // compared.
      if (!paths.insert(relativePath).second) refusePage(relativePath, "listed twice in the index");

      HelpDocsDoc doc;
      doc.relativePath = relativePath;
      doc.title = reader.title(page, "title", where);
      doc.description = reader.text(page, "description", where);
      doc.publish = reader.boolean(page, "publish", where);
      const std::int64_t modifiedAt = reader.seconds(page, "modified_at", where);
      doc.modifiedAt = static_cast<double>(modifiedAt);
      newest = std::max(newest, modifiedAt);
      doc.navTitle = page.contains("nav_title") ? reader.title(page, "nav_title", where) : doc.title;

      // Slugs "start" and "setup" give the file "start/setup.md", the permalink "/start/setup/"
      // and an address ending in "/doc/start/setup", without the last slash.
      const std::string pagePath = "/" + sectionSlug + "/" + pageSlug + "/";
      doc.permalink = pagePath;
      doc.urlPath = pagePath;
      doc.url = siteAddress + documentationPath + "/" + sectionSlug + "/" + pageSlug;
      doc.navSectionTitle = sectionTitle;
      doc.navSectionSlug = sectionSlug;
      doc.navSectionIndex = static_cast<std::int64_t>(sectionIndex);
      doc.navPageIndex = static_cast<std::int64_t>(pageIndex);

      // Unpublished pages are read too, so their files have to exist as well.
      doc.content = readPage(folder, relativePath);
      doc.contentHash = storedContentHash(doc.content);
      manifest.docs.push_back(std::move(doc));
    }
  }
  // The newest page time stands in for a build time: pages dated 100 and 250 give 250, whether or
  // not they are published.
  manifest.generatedAt = static_cast<double>(newest);
  return manifest;
}

}  // namespace quorvel
