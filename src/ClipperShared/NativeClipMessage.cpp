/*
 * Carries the clip message and the host's reply to and from keyed JSON through the coding layer's
 * containers. Required fields go through decode and encode, optional ones through decodeIfPresent
 * and encodeIfPresent. Each key is spelled out once per direction, so a new or renamed field needs
 * the same change in both methods of its type.
 */
#include "ClipperShared/NativeClipMessage.h"

namespace quorvel {

NativeClipMessage NativeClipMessage::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  // Designated initialisers have to follow the order in which the struct declares its fields, and
  // they are evaluated in that order, so a field that fails keeps the later ones from being read.
  return NativeClipMessage{
      .url = container.decode<std::string>("url"),
      .title = container.decode<std::string>("title"),
      .content = container.decode<std::string>("content"),
      .timestamp = container.decodeIfPresent<std::string>("timestamp"),
      .favicon = container.decodeIfPresent<std::string>("favicon"),
      .metadata = container.decodeIfPresent<std::map<std::string, AnyCodable>>("metadata"),
      .browser = container.decodeIfPresent<std::string>("browser"),
      .browserVersion = container.decodeIfPresent<std::string>("browserVersion"),
      .starred = container.decodeIfPresent<bool>("starred"),
  };
}

void NativeClipMessage::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode("url", url);
  container.encode("title", title);
  container.encode("content", content);
  container.encodeIfPresent("timestamp", timestamp);
  container.encodeIfPresent("favicon", favicon);
  container.encodeIfPresent("metadata", metadata);
  container.encodeIfPresent("browser", browser);
  container.encodeIfPresent("browserVersion", browserVersion);
  container.encodeIfPresent("starred", starred);
}

NativeResponse NativeResponse::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  return NativeResponse{.success = container.decode<bool>("success"),
                        .error = container.decodeIfPresent<std::string>("error")};
}

void NativeResponse::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode("success", success);
  container.encodeIfPresent("error", error);
}

}  // namespace quorvel
