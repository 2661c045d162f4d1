// One clip as a browser extension sends it to either receiver, and the reply the native-messaging
// host sends back. Both are read and written through the typed coding layer: JSON keys are the
// field names, matched exactly.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ClipperShared/AnyCodable.h"
#include "core/json/JsonCoding.h"

namespace quorvel {

struct NativeClipMessage {
  std::string url;                       // as the extension sent it, not canonicalised
  std::string title;                     // may be empty
  std::string content;                   // may be empty
  std::optional<std::string> timestamp;  // ISO 8601 text
  std::optional<std::string> favicon;
  std::optional<std::map<std::string, AnyCodable>> metadata;
  std::optional<std::string> browser;
  std::optional<std::string> browserVersion;
  std::optional<bool> starred;

  // "url", "title" and "content" must be strings; each other field is absent when its key is
  // missing or null, and any value of another kind (a metadata value included) fails the whole
  // message. Keys that are not fields are ignored.
  static NativeClipMessage decode(const Decoder& decoder);
  // Absent fields are left out, never written as null.
  void encode(Encoder& encoder) const;
};

struct NativeResponse {
  bool success = false;
  std::optional<std::string> error;  // the failure text; absent on success

  static NativeResponse decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
};

}  // namespace quorvel
