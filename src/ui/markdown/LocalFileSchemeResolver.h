// Serves the local images of a Markdown page through the view's private scheme
// ("tessaro-local://file?path=..."): only regular files below one permitted folder, whatever the
// page's text asks for. A path with "..", a link leading out, the folder itself and a sibling whose
// name merely starts the same all fail. Main queue; files are read synchronously and bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/Url.h"

namespace quorvel {

class LocalFileSchemeResolver {
 public:
  // The bound of one local image file.
  static constexpr std::size_t kMaxFileBytes = 50 * 1024 * 1024;
  static constexpr std::string_view kUnknownMimeType = "application/octet-stream";

  struct Resolution {
    // The standardised file path (links not resolved); nothing on failure.
    std::optional<std::string> path;
    std::string mimeType{kUnknownMimeType};
  };

  struct Response {
    std::string path;
    std::string mimeType;
    std::string data;
  };

  explicit LocalFileSchemeResolver(std::optional<Url> fileAccessRoot = std::nullopt)
      : fileAccessRoot_(std::move(fileAccessRoot)) {}

  void setFileAccessRoot(std::optional<Url> root) { fileAccessRoot_ = std::move(root); }
  const std::optional<Url>& fileAccessRoot() const { return fileAccessRoot_; }

  Resolution resolveLocalFileURL(const std::optional<Url>& url) const;

  // The resolved file's bytes: a regular file (opened without blocking, so a FIFO fails at once)
  // of at most kMaxFileBytes; nothing otherwise.
  std::optional<Response> load(const std::optional<Url>& url) const;

  // By the lower-cased extension: png, jpg/jpeg, gif, webp, svg, bmp, tif/tiff, heic, heif.
  static std::string mimeType(std::string_view path);

 private:
  std::optional<std::string> permittedFolder() const;

  std::optional<Url> fileAccessRoot_;
};

}  // namespace quorvel
