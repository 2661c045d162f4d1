/*
 * Turns one extension request into one clip write and one reply. The message is looked up in the
 * request's first input item, turned back into JSON text, decoded to a clip and written. An
 * exception on that path becomes the text of a failure reply.
 */
#include "SafariWebExtension/SafariWebExtensionHandler.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "ClipperShared/NativeClipMessage.h"
#include "ClipperShared/WebClipWriter.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/json/JsonCoding.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

struct JSONSerializationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only objects and arrays are JSON texts a script message can be serialised to.
std::string serializedMessage(const nlohmann::json& message) {
  if (!message.is_object() && !message.is_array()) {
    throw JSONSerializationError(std::string(SafariWebExtensionHandler::kNotContainerDescription));
  }
  // dump throws on text that is not valid UTF-8; beginRequest turns that into a failure reply too.
  return message.dump();
}

// The message, or nothing when the request carries none.
const nlohmann::json* messageOf(const ExtensionContext& context) {
  const std::vector<std::any>& items = context.inputItems();
  if (items.empty()) return nullptr;
  const auto* item = std::any_cast<ExtensionItem>(&items.front());
  if (item == nullptr || !item->userInfo) return nullptr;
  const nlohmann::json* message = nullptr;
  // The scan goes on after a match because a later key that is not text still voids the whole
  // message: the keys "message", 7 give nothing. Of duplicate "message" keys the first wins. The
  // result points into the context's own items.
  for (const auto& [key, value] : *item->userInfo) {
    if (!key.is_string()) return nullptr;
    if (message == nullptr && key.get_ref<const std::string&>() == kSFExtensionMessageKey) message = &value;
  }
  return message;
}

}  // namespace

SafariWebExtensionHandler::SafariWebExtensionHandler()
    : SafariWebExtensionHandler(ClipFileSystem::defaultService(), platform::Clock::system()) {}

SafariWebExtensionHandler::SafariWebExtensionHandler(ClipFileSystem& fileManager,
                                                     const platform::Clock& clock)
    : fileManager_(fileManager), clock_(clock) {}

void SafariWebExtensionHandler::beginRequest(ExtensionContext& context) {
  const nlohmann::json* message = messageOf(context);
  if (message == nullptr) {
    context.completeRequest({});
    return;
  }

  nlohmann::json reply;
  // completeRequest stays outside this try, so an exception it throws cannot lead to a second
  // completion.
  try {
    const std::string text = serializedMessage(*message);
    const auto clip = JsonDecoder::decode<NativeClipMessage>(text);
    WebClipWriter::write(clip, fileManager_, clock_);
    reply = {{"success", true}};
  } catch (...) {
    reply = {{"success", false}, {"error", describeException(std::current_exception())}};
  }
  ExtensionItem item{.userInfo =
                         ExtensionUserInfo{{nlohmann::json(kSFExtensionMessageKey), std::move(reply)}}};
  std::vector<ExtensionItem> items;
  items.push_back(std::move(item));
  context.completeRequest(std::move(items));
}

}  // namespace quorvel
