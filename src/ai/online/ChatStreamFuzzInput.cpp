/*
 * Checks the stream's line splitter against a simpler computation of the same result: the expected
 * lines are taken from the whole body at once, then the body is fed to the splitter piece by
 * piece. Data lines the splitter hands over also go through the event reader until the end mark. A
 * failure noted by the handlers is returned ahead of any difference between the two lists of
 * lines.
 */
#include "ai/online/ChatStreamFuzzInput.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "ai/online/OpenRouterClient.h"

namespace quorvel {

namespace {

constexpr std::string_view kChatFuzzDataPrefix = "data:";
constexpr std::size_t kChatFuzzMaxPiece = 65536;

struct ChatStreamPieces {
  std::vector<std::size_t> sizes;
  std::string_view body;
};

// A first line longer than 64 bytes, or holding anything but digits and commas, belongs to the
// body. "5,1,300\nabc" gives the sizes 5, 1, 300 and the body "abc"; ",,\nabc" holds no number, so
// all of it is body.
ChatStreamPieces chatStreamPiecesOf(std::string_view input) {
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd != std::string_view::npos && lineEnd > 0 && lineEnd <= 64) {
    const std::string_view line = input.substr(0, lineEnd);
    if (line.find_first_not_of("0123456789,") == std::string_view::npos) {
      ChatStreamPieces pieces;
      std::size_t start = 0;
      // At the last number comma equals the line's length, so start ends one past it and the loop
      // stops.
      while (start <= line.size()) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        const std::string_view digits = line.substr(start, comma - start);
        if (!digits.empty()) {
          std::uint64_t value = 0;
          const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
          // Digits too many for 64 bits count as the largest piece; the clamp below lifts 0 to 1,
          // without which feeding would never advance.
          if (parsed.ec != std::errc()) value = kChatFuzzMaxPiece;
          pieces.sizes.push_back(std::clamp<std::uint64_t>(value, 1, kChatFuzzMaxPiece));
        }
        start = comma + 1;
      }
      if (!pieces.sizes.empty()) {
        pieces.body = input.substr(lineEnd + 1);
        return pieces;
      }
    }
  }
  return {{1, 2, 3, 4, 5, 6, 7}, input};
}

// The lines of the whole body as the splitter must give them.
std::vector<std::string> chatStreamLinesOf(std::string_view body) {
  // "a\n" gives one line, not an empty second one, while "a\n\n" gives "a" and "".
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < body.size()) {
    const std::size_t end = body.find_first_of("\r\n", from);
    const std::size_t stop = end == std::string_view::npos ? body.size() : end;
    if (stop - from <= OpenRouterClient::StreamLineSplitter::kMaximumLineBytes)
      lines.emplace_back(body.substr(from, stop - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
    // CR LF is one line end: "a\r\nb" gives "a" and "b" with no empty line between.
    if (body[end] == '\r' && from < body.size() && body[from] == '\n') ++from;
  }
  return lines;
}

std::string_view trimmedChatFuzzPayload(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> checkChatStreamInput(std::string_view input) {
  const ChatStreamPieces pieces = chatStreamPiecesOf(input);
  std::vector<std::string> expected = chatStreamLinesOf(pieces.body);
  // Reading ends with the line that holds the end mark.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = expected[i];
    if (line.starts_with(kChatFuzzDataPrefix) &&
        trimmedChatFuzzPayload(std::string_view(line).substr(kChatFuzzDataPrefix.size())) == "[DONE]") {
      expected.resize(i + 1);
      break;
    }
  }

  OpenRouterClient::StreamLineSplitter splitter;
  OpenRouterClient::StreamTotals totals;
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  bool done = false;
  const OpenRouterClient::SegmentHandler onSegment = [&](const OpenRouterClient::StreamSegment& segment) {
    if (segment.kind == OpenRouterClient::StreamSegment::Kind::reasoningComplete && !segment.text.empty())
      failure = "a reasoning end mark with text";
  };
  const OpenRouterClient::StreamLineSplitter::LineHandler onLine = [&](const std::string& line) {
    lines.push_back(line);
    if (!line.starts_with(kChatFuzzDataPrefix)) return true;
    const std::string_view payload =
        trimmedChatFuzzPayload(std::string_view(line).substr(kChatFuzzDataPrefix.size()));
    if (payload == "[DONE]") {
      done = true;
      // False asks the splitter to stop, matching the expected list cut after the end mark.
      return false;
    }
    try {
      OpenRouterClient::processStreamPayload(payload, totals, onSegment);
    } catch (const OpenRouterClient::OpenRouterStreamError&) {
      // The service's own error, which ends the stream for the caller.
    } catch (const std::exception& error) {
      failure = "an exception the event reader does not name: " + std::string(error.what());
    }
    return true;
  };

  std::size_t fed = 0;
  std::size_t index = 0;
  while (fed < pieces.body.size() && !done) {
    // The sizes repeat in turn, and substr shortens the last piece to what is left of the body.
    const std::string_view piece = pieces.body.substr(fed, pieces.sizes[index++ % pieces.sizes.size()]);
    fed += piece.size();
    splitter.feed(piece, onLine);
  }
  // The expected list includes a last line without a line end, which only finish can complete.
  // After the end mark nothing more may be delivered.
  if (!done) splitter.finish(onLine);
  if (failure) return failure;
  if (lines != expected)
    return "the splitter gave " + std::to_string(lines.size()) + " lines, the body holds " +
           std::to_string(expected.size());
  return std::nullopt;
}

}  // namespace quorvel
