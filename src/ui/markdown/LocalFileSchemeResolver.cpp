/*
 * Serves local image files to a rendered page, limited to the folder of the file access root.
 * resolveLocalFileURL takes the path out of the address and checks it against permittedFolder, and
 * load reads the bytes of a path that passed. Without an access root each address is refused.
 * Nothing is cached, so the folder and the links are resolved anew for each request.
 */
#include "ui/markdown/LocalFileSchemeResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/text/TextUtils.h"
#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// The path with its links resolved; nothing when it does not exist.
std::optional<fs::path> resolvedLinks(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// Compares whole segments, so "/a/..b" passes and "/a/../b" does not. It has to run before
// lexically_normal, which would remove the ".." and hide it.
bool hasParentSegment(std::string_view path) {
  for (const fs::path& segment : fs::path(path)) {
    if (segment == "..") return true;
  }
  return false;
}

}  // namespace

// Goes by the extension alone, in any case: "a.PNG" gives image/png. An unknown extension gets the
// fallback type and is not refused here.
std::string LocalFileSchemeResolver::mimeType(std::string_view path) {
  const std::string extension = asciiLowercased(fs::path(path).extension().string());
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".bmp") return "image/bmp";
  if (extension == ".tif" || extension == ".tiff") return "image/tiff";
  if (extension == ".heic") return "image/heic";
  if (extension == ".heif") return "image/heif";
  return std::string(kUnknownMimeType);
}

std::optional<std::string> LocalFileSchemeResolver::permittedFolder() const {
  if (!fileAccessRoot_) return std::nullopt;
  const std::optional<std::string> rootPath = filePathOfURL(fileAccessRoot_->absoluteString());
  if (!rootPath) return std::nullopt;
  std::optional<fs::path> folder = resolvedLinks(*rootPath);
  std::error_code error;
  if (folder && !fs::is_directory(*folder, error)) folder = folder->parent_path();
  // A root file that is gone still names its folder.
  if (!folder) folder = resolvedLinks(fs::path(*rootPath).parent_path());
  if (!folder) return std::nullopt;
  std::string text = folder->string();
  // The closing slash makes the later prefix test stop at a folder border: "/docs/" does not admit
  // "/docs-old/a.png". The root folder already ends in one.
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

LocalFileSchemeResolver::Resolution LocalFileSchemeResolver::resolveLocalFileURL(
    const std::optional<Url>& url) const {
  if (!fileAccessRoot_ || !url) return {};
  const Url::Components& parts = url->components();
  if (!parts.scheme || *parts.scheme != MarkdownLinkRules::kLocalFileScheme) return {};
  if (!parts.host || *parts.host != MarkdownLinkRules::kLocalFileHost) return {};
  const auto items = url->queryItems();
  if (!items) return {};
  std::optional<std::string> value;
  // The first item with this name decides, even when it has no value.
  for (const Url::QueryItem& item : *items) {
    if (item.name == MarkdownLinkRules::kLocalFilePathItem) {
      value = item.value;
      break;
    }
  }
  if (!value || value->empty()) return {};
  // The page encodes the already encoded path once more.
  const std::string path = percentDecoded(*value);
  // A NUL would cut the path short once it is passed to the system as a C string.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
  if (hasParentSegment(path)) return {};
  const std::string candidate = fs::path(path).lexically_normal().string();

  const std::optional<std::string> folder = permittedFolder();
  if (!folder) return {};
  // The prefix test uses the path with links resolved, so a link inside the folder that points
  // outside is refused. The returned path keeps the link's own name.
  const std::optional<fs::path> resolved = resolvedLinks(candidate);
  if (!resolved || !resolved->string().starts_with(*folder)) return {};
  return {candidate, mimeType(candidate)};
}

std::optional<LocalFileSchemeResolver::Response> LocalFileSchemeResolver::load(
    const std::optional<Url>& url) const {
  const Resolution resolution = resolveLocalFileURL(url);
  if (!resolution.path) return std::nullopt;
  // The links were checked on the resolved path; open that one, so a link swapped in since cannot
  // lead out.
  const std::optional<fs::path> resolved = resolvedLinks(*resolution.path);
  if (!resolved) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the fstat check below then
  // turns away whatever is not a regular file.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<Response> response;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) <= kMaxFileBytes) {
    std::string data(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    bool failed = false;
    // A read may return fewer bytes than asked, hence the loop. If the file shrank after fstat,
    // the read of 0 ends it without failure and the data is cut to what arrived; bytes added since
    // are not read. An empty file gives an empty response, not a missing one.
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!failed) {
      data.resize(done);
      response = Response{*resolution.path, resolution.mimeType, std::move(data)};
    }
  }
  ::close(fd);
  return response;
}

}  // namespace quorvel
