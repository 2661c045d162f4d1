#include "sources/extraction/TextFileReading.h"

#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The bytes of a UTF-8 sequence that the lead byte starts; 0 for a byte that leads none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void dropCutCharacter(std::string& bytes) {
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    if (sequenceLength(byte) > back) bytes.resize(bytes.size() - back);
    return;
  }
}

platform::FileHead readTextFileHead(const std::filesystem::path& file, std::size_t maxBytes,
                                    const platform::FileReadFunction& read) {
  platform::FileHead prefix = platform::readFileHead(file, maxBytes, read);
  if (prefix.truncated) dropCutCharacter(prefix.bytes);
  return prefix;
}

std::optional<std::string> readUtf8TextFile(const std::filesystem::path& file,
                                            const platform::FileReadFunction& read, std::size_t maxBytes) {
  platform::FileHead prefix = readTextFileHead(file, maxBytes, read);
  if (!isValidUtf8(prefix.bytes)) return std::nullopt;
  return std::move(prefix.bytes);
}

}  // namespace quorvel
