#include "core/text/YAMLFrontmatter.h"

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The length of the line break at i (LF, CR, U+0085, U+2028, U+2029), 0 for none.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\n' || c == '\r') return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// Walks the lines of a text: each call gives the next one without its break.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  bool done() const { return done_; }
  // Where the text after the last line given begins (its end once the last line was given).
  std::size_t position() const { return position_; }
  std::string_view next() {
    for (std::size_t i = position_; i < text_.size(); ++i) {
      const std::size_t breakLength = lineBreakLength(text_, i);
      if (breakLength == 0) continue;
      const std::string_view line = text_.substr(position_, i - position_);
      position_ = i + breakLength;
      return line;
    }
    const std::string_view line = text_.substr(position_);
    position_ = text_.size();
    done_ = true;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  bool done_ = false;
};

bool isKeyLine(std::string_view line) {
  const std::string_view trimmed = trimmedView(line);
  if (trimmed.empty() || trimmed.front() == '#') return false;
  const std::size_t colon = trimmed.find(':');
  return colon != std::string_view::npos && colon > 0;
}

}  // namespace

std::string_view yamlFrontmatterDisplayView(std::string_view text, std::string& joined) {
  joined.clear();
  LineCursor lines(text);
  if (trimmedView(lines.next()) != "---") return text;
  bool hasKey = false;
  for (;;) {
    if (lines.done()) return text;
    const std::string_view line = lines.next();
    if (trimmedView(line) == "---") break;
    hasKey = hasKey || isKeyLine(line);
  }
  if (!hasKey) return text;
  // Every line break is white space, so trimming the rest before its breaks become LF trims what
  // trimming the joined lines would.
  const std::string_view body = trimmedView(text.substr(lines.position()));
  std::size_t copied = 0;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t breakLength = lineBreakLength(body, i);
    if (breakLength == 0 || body[i] == '\n') {
      ++i;
      continue;
    }
    joined.append(body, copied, i - copied);
    joined.push_back('\n');
    i += breakLength;
    copied = i;
  }
  if (copied == 0) return body;
  joined.append(body, copied);
  return joined;
}

std::string stripYAMLFrontmatterForDisplay(std::string_view text) {
  std::string joined;
  const std::string_view shown = yamlFrontmatterDisplayView(text, joined);
  if (!joined.empty() && shown.data() == joined.data()) return joined;
  return std::string(shown);
}

}  // namespace quorvel
