// Arbitrary bytes through the readers of Mail's local store, with the promises they keep checked.
// The message reader: a message file is read or refused as malformed, never anything else, and
// what it reads is UTF-8 text with a subject. The property-list reader: either format or nothing,
// and a list it read writes as XML that reads back to the same XML. The Envelope Index readers of
// a message file's name: a row id only for "<digits>.emlx", a version only for a "V<digits>"
// component. The fuzz targets and the corpus tests call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is one .emlx file; its lines also go through the text decoders on their own.
std::optional<std::string> checkMailMessageInput(std::string_view input);

// The input read as a message body, HTML and plain, in time linear in its size: a failure when the
// reading takes longer than a budget proportional to the size, whatever the tags in the input. The
// fuzz target checks it beside the message reader's promises (not the corpus tests: it measures
// time).
std::optional<std::string> checkMailBodyReadingTime(std::string_view input);

// The input is one property-list file; its first line is also read as a message file's path.
std::optional<std::string> checkPropertyListInput(std::string_view input);

}  // namespace quorvel
