// Owning pointers over libheif's context, image handle and image, which are freed by calls of its
// own. Shared by the readers of HEIF images (the window's previews and text recognition); the
// programs that include it link libheif themselves.
#pragma once

#include <memory>

#include <libheif/heif.h>

namespace quorvel::platform {

struct HeifContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct HeifImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

using HeifContextPtr = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifHandlePtr = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;
using HeifImagePtr = std::unique_ptr<heif_image, HeifImageDeleter>;

}  // namespace quorvel::platform
