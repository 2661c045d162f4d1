#include "core/text/YAMLFrontmatter.h"

#include "core/text/TextUtils.h"

#include <vector>

namespace quorvel {

namespace {

std::vector<std::string_view> frontmatterLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t breakLength = 0;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      breakLength = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;  // U+0085
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;  // U+2028, U+2029
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool isKeyLine(std::string_view line) {
  const std::string_view trimmed = trimmedView(line);
  if (trimmed.empty() || trimmed.front() == '#') return false;
  const std::size_t colon = trimmed.find(':');
  return colon != std::string_view::npos && colon > 0;
}

}  // namespace

std::string stripYAMLFrontmatterForDisplay(std::string_view text) {
  const std::vector<std::string_view> lines = frontmatterLines(text);
  if (lines.empty() || trimmedView(lines.front()) != "---") return std::string(text);
  std::size_t closing = 1;
  while (closing < lines.size() && trimmedView(lines[closing]) != "---") ++closing;
  if (closing == lines.size()) return std::string(text);
  bool hasKey = false;
  for (std::size_t i = 1; i < closing && !hasKey; ++i) hasKey = isKeyLine(lines[i]);
  if (!hasKey) return std::string(text);
  std::string body;
  for (std::size_t i = closing + 1; i < lines.size(); ++i) {
    if (i > closing + 1) body.push_back('\n');
    body.append(lines[i]);
  }
  return trimWhitespaceAndNewlines(body);
}

}  // namespace quorvel
