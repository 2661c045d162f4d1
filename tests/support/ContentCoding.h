// Bodies in the content codings HTTP answers come in, made with zlib as servers make them: gzip,
// zlib-wrapped and raw deflate, and a gzip "bomb" of about a thousandth of the bytes it decodes to,
// made without ever holding them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing_support {

enum class Compression { gzip, zlib, rawDeflate };

// The bytes of `count` copies of `text`, compressed whole in the given form.
inline std::string compressed(std::string_view text, Compression form, std::size_t count = 1) {
  const int windowBits = form == Compression::gzip ? 15 + 16 : form == Compression::zlib ? 15 : -15;
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start");
  std::string out;
  char buffer[1 << 16];
  for (std::size_t i = 0; i <= count; ++i) {
    const bool last = i == count;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(last ? "" : text.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(text.size());
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && result != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

// A gzip body that decodes to `decodedBytes` letters "a" (rounded up to whole MiB): text, so that
// only its size refuses it.
inline std::string gzipBomb(std::size_t decodedBytes) {
  const std::string mebibyte(1 << 20, 'a');
  return compressed(mebibyte, Compression::gzip, (decodedBytes + mebibyte.size() - 1) / mebibyte.size());
}

}  // namespace quorvel::testing_support
