#include "sources/watchers/MarkdownFrontmatter.h"

#include <vector>

#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kTitleField = "title";

// The byte length of a line-break character at the position (LF, VT, FF, CR, NEL, LINE SEPARATOR,
// PARAGRAPH SEPARATOR), or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte >= 0x0A && byte <= 0x0D) return 1;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = lineBreakLength(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += length;
    start = at;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool isQuotedBy(std::string_view value, char quote) {
  return value.size() >= 2 && value.front() == quote && value.back() == quote;
}

}  // namespace

std::optional<std::string> markdownFrontmatterTitle(std::string_view content) {
  const std::vector<std::string_view> lines = splitLines(content);
  if (lines.size() < 3 || lines.front() != kDelimiter) return std::nullopt;

  std::size_t closing = 1;
  while (closing < lines.size() && lines[closing] != kDelimiter) ++closing;
  if (closing == lines.size() || closing == 1) return std::nullopt;

  for (std::size_t index = 1; index < closing; ++index) {
    const std::string_view line = trimmedView(lines[index]);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (asciiLowercased(trimmedView(line.substr(0, colon))) != kTitleField) continue;

    std::string_view value = trimmedView(line.substr(colon + 1));
    if (isQuotedBy(value, '"') || isQuotedBy(value, '\'')) value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string filesystemItemTitle(std::string_view path, std::string_view content) {
  if (asciiLowercased(pathExtension(path)) == "md") {
    if (std::optional<std::string> title = markdownFrontmatterTitle(content)) return std::move(*title);
  }
  return std::string(lastPathComponentWithoutExtension(path));
}

}  // namespace quorvel
