// The native side of the Safari clipper extension: takes the clip message out of one request,
// writes it with the clip writer and completes the request with a reply item the extension's
// script receives. Keeps nothing between requests; each runs synchronously on its caller's thread.
#pragma once

#include <string_view>

#include "ClipperShared/ClipFileSystem.h"
#include "SafariWebExtension/ExtensionContext.h"

namespace quorvel {

namespace platform {
class Clock;
}

class SafariWebExtensionHandler {
 public:
  static constexpr std::string_view kNotContainerDescription = "The message is not a JSON object or array.";

  // The process's own file-system service and the system clock.
  SafariWebExtensionHandler();
  SafariWebExtensionHandler(ClipFileSystem& fileManager, const platform::Clock& clock);

  // Completes the request exactly once before returning: with no items when it carries no
  // message (no input item, a first item that is no extension item, no user information, a key
  // that is not text, nothing under kSFExtensionMessageKey); otherwise with one item whose user
  // information maps kSFExtensionMessageKey to {"success": true} or to {"success": false,
  // "error": the failure's own description}.
  void beginRequest(ExtensionContext& context);

 private:
  ClipFileSystem& fileManager_;
  const platform::Clock& clock_;
};

}  // namespace quorvel
