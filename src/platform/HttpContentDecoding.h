// The content codings an HTTP answer names in its Content-Encoding headers, undone with zlib: gzip
// (and its old name x-gzip, concatenated members too) and deflate (zlib-wrapped, or the raw form
// some servers send), in the reverse of the order they were applied. Output comes a bounded piece
// at a time, so an answer of a few kilobytes that would decode to gigabytes costs its reader no
// more than the pieces it takes before its own byte bound stops it. HttpResponse reads every body
// through one; any other coding (br, zstd, compress) fails the body's first byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

struct HttpHeader;

class HttpContentDecoding {
 public:
  // The decoding of the codings the headers name, or nothing when there is nothing to undo (no
  // Content-Encoding, or only "identity").
  static std::unique_ptr<HttpContentDecoding> forHeaders(const std::vector<HttpHeader>& headers);
  ~HttpContentDecoding();
  HttpContentDecoding(const HttpContentDecoding&) = delete;
  HttpContentDecoding& operator=(const HttpContentDecoding&) = delete;

  // The next bytes of the body, as they came. Throws UrlError cannotDecodeContentData for the first
  // byte of a body in a coding that is not undone.
  void feed(std::string_view bytes);
  // Up to limit decoded bytes of what was fed; empty when it needs more. Throws UrlError
  // cannotDecodeContentData for bytes the coding does not read.
  std::string take(std::size_t limit);
  // Whether the decoded body is complete: bytes that come after it are not read.
  bool ended() const;
  // Called once every byte of the body was fed and taken: throws UrlError cannotDecodeContentData
  // when a coding's stream stops short.
  void finish() const;

 private:
  class Layer;
  explicit HttpContentDecoding(std::vector<std::unique_ptr<Layer>> layers, bool unsupported);

  // Decoded bytes of layer k, pulling what it needs from the layers before it.
  std::string takeFrom(std::size_t k, std::size_t limit);

  // In decoding order: the coding applied last comes first.
  std::vector<std::unique_ptr<Layer>> layers_;
  bool unsupported_;
};

}  // namespace quorvel::platform
