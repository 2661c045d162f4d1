#include "web/pages/WebMarkdownPieces.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text/GfmMarkdownParser.h"
#include "core/text/HtmlEscaping.h"
#include "core/text/TextUtils.h"

namespace quorvel::web_pages {

namespace {

bool isBlankMarkdownLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A fenced code block's opening: its character, its length and the line that opened it.
struct MarkdownFence {
  char marker = 0;
  std::size_t length = 0;
  std::string_view line;
};

std::size_t leadingSpaces(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  return spaces;
}

// Up to three spaces, then three or more "`" or "~"; a backtick fence's info string holds no "`".
std::optional<MarkdownFence> markdownFenceOpening(std::string_view line) {
  const std::size_t indent = leadingSpaces(line);
  if (indent > 3 || indent >= line.size()) return std::nullopt;
  const char marker = line[indent];
  if (marker != '`' && marker != '~') return std::nullopt;
  std::size_t length = 0;
  while (indent + length < line.size() && line[indent + length] == marker) ++length;
  if (length < 3) return std::nullopt;
  if (marker == '`' && line.find('`', indent + length) != std::string_view::npos) return std::nullopt;
  return MarkdownFence{marker, length, line};
}

bool closesMarkdownFence(std::string_view line, const MarkdownFence& fence) {
  const std::size_t indent = leadingSpaces(line);
  if (indent > 3) return false;
  std::size_t length = 0;
  while (indent + length < line.size() && line[indent + length] == fence.marker) ++length;
  return length >= fence.length && isBlankMarkdownLine(line.substr(indent + length));
}

// "[label]: destination" on one line, with up to three spaces before it.
bool isMarkdownDefinitionLine(std::string_view line) {
  const std::size_t indent = leadingSpaces(line);
  if (indent > 3 || indent >= line.size() || line[indent] != '[') return false;
  std::size_t at = indent + 1;
  for (; at < line.size() && line[at] != ']'; ++at) {
    if (line[at] == '[') return false;
    if (line[at] == '\\') ++at;
  }
  const std::size_t label = at - indent - 1;
  if (at + 1 >= line.size() || line[at + 1] != ':' || label == 0 || label > 999) return false;
  return !isBlankMarkdownLine(line.substr(at + 2));
}

// Where a cut inside a line may fall: never inside a UTF-8 character.
std::size_t characterBoundaryAtOrBefore(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

struct MarkdownPiece {
  std::size_t begin = 0;
  std::size_t end = 0;
  // The fence a hard cut left open, opened again at the start of the piece.
  std::string_view reopenedFence;
};

struct MarkdownPieceScan {
  std::vector<MarkdownPiece> pieces;
  std::string definitions;
};

MarkdownPieceScan scanMarkdownPieces(std::string_view text) {
  MarkdownPieceScan scan;
  MarkdownPiece current;
  std::optional<MarkdownFence> fence;
  bool previousBlank = true;
  bool previousDefinition = false;
  bool definitionsFull = false;
  const auto cut = [&](std::size_t at) {
    current.end = at;
    scan.pieces.push_back(current);
    current = MarkdownPiece{at, at, fence ? fence->line : std::string_view()};
  };
  for (std::size_t lineStart = 0; lineStart < text.size();) {
    const std::size_t newline = text.find('\n', lineStart);
    const std::size_t lineEnd = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    const bool blank = isBlankMarkdownLine(line);
    if (lineStart > current.begin) {
      const std::size_t length = lineStart - current.begin;
      const bool startsBlock = !fence && previousBlank && !blank && line[0] != ' ' && line[0] != '\t';
      if ((startsBlock && length >= kMarkdownPieceBytes) || length >= kMarkdownPieceHardBytes) cut(lineStart);
    }
    // One line longer than a piece may be: cut at characters.
    while (lineEnd - current.begin > kMarkdownPieceHardBytes) {
      const std::size_t at = characterBoundaryAtOrBefore(text, current.begin + kMarkdownPieceHardBytes);
      cut(at > current.begin ? at : current.begin + kMarkdownPieceHardBytes);
    }
    if (fence) {
      if (closesMarkdownFence(line, *fence)) fence.reset();
      previousBlank = false;
      previousDefinition = false;
    } else if ((fence = markdownFenceOpening(line))) {
      previousBlank = false;
      previousDefinition = false;
    } else {
      const bool definition = (previousBlank || previousDefinition) && isMarkdownDefinitionLine(line);
      if (definition && !definitionsFull) {
        if (scan.definitions.size() + line.size() + 1 > kMarkdownSharedDefinitionBytes) {
          definitionsFull = true;
        } else {
          scan.definitions.append(line);
          scan.definitions += '\n';
        }
      }
      previousBlank = blank;
      previousDefinition = definition;
    }
    lineStart = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  if (current.begin < text.size() || scan.pieces.empty()) cut(text.size());
  return scan;
}

// What the parser reads: every "<" and ">" as a character reference, so no raw HTML becomes an
// element, but for the block quote markers that open a line.
void appendEscapingAngleBrackets(std::string& out, std::string_view text) {
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lineStart) {
      // Up to three spaces before each ">" of a (nested) block quote marker.
      std::size_t at = i;
      std::size_t markerEnd = i;
      for (;;) {
        std::size_t spaces = 0;
        while (spaces < 3 && at + spaces < text.size() && text[at + spaces] == ' ') ++spaces;
        if (at + spaces >= text.size() || text[at + spaces] != '>') break;
        at += spaces + 1;
        markerEnd = at;
      }
      out.append(text.substr(i, markerEnd - i));
      i = markerEnd;
      lineStart = false;
      if (i >= text.size()) break;
    }
    const char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
      if (c == '\n') lineStart = true;
    }
  }
}

// The scheme of an address, lower-cased; nothing for a relative address.
std::optional<std::string> urlScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return asciiLowercased(url.substr(0, i));
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && (digit || c == '+' || c == '-' || c == '.')))) return std::nullopt;
  }
  return std::nullopt;
}

// Relative to the page, or on the web or a mail message.
bool isAllowedMarkdownLink(std::string_view url) {
  const std::optional<std::string> scheme = urlScheme(url);
  return !scheme || *scheme == "http" || *scheme == "https" || *scheme == "message";
}

// An address a browser resolves to another host than the page's: a scheme, or two slashes (either
// way round) that make the rest a host.
bool isOtherHostImage(std::string_view url) {
  if (urlScheme(url)) return true;
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  return url.size() >= 2 && slash(url[0]) && slash(url[1]);
}

bool hasLinkAncestor(cmark_node* node) {
  for (cmark_node* parent = cmark_node_parent(node); parent != nullptr; parent = cmark_node_parent(parent)) {
    if (cmark_node_get_type(parent) == CMARK_NODE_LINK) return true;
  }
  return false;
}

// The node's children in its place, then the node gone.
void replaceByChildren(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) cmark_node_insert_before(node, child);
  cmark_node_free(node);
}

// What the page may show of an image of another host: a link to it, with its description (or the
// address) as the link's text; inside a link, the description alone.
void replaceOtherHostImage(cmark_node* image, std::string_view url) {
  if (cmark_node_first_child(image) == nullptr) {
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, std::string(url).c_str());
    cmark_node_append_child(image, text);
  }
  const std::optional<std::string> scheme = urlScheme(url);
  if (hasLinkAncestor(image) || (scheme && *scheme != "http" && *scheme != "https")) {
    replaceByChildren(image);
    return;
  }
  cmark_node* link = cmark_node_new(CMARK_NODE_LINK);
  cmark_node_set_url(link, std::string(url).c_str());
  while (cmark_node* child = cmark_node_first_child(image)) cmark_node_append_child(link, child);
  cmark_node_insert_before(image, link);
  cmark_node_free(image);
}

void sanitizeMarkdownDocument(cmark_node* document) {
  std::vector<cmark_node*> links;
  std::vector<cmark_node*> images;
  cmark_iter* iterator = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iterator); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iterator)) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iterator);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_LINK:
        links.push_back(node);
        break;
      case CMARK_NODE_IMAGE:
        images.push_back(node);
        break;
      case CMARK_NODE_CODE:
      case CMARK_NODE_CODE_BLOCK:
        if (const char* literal = cmark_node_get_literal(node))
          cmark_node_set_literal(node, restoreAngleBrackets(literal).c_str());
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iterator);
  // Links first: an image inside a link that goes is judged as one outside any link.
  for (cmark_node* link : links) {
    const char* url = cmark_node_get_url(link);
    if (!isAllowedMarkdownLink(url != nullptr ? url : "")) replaceByChildren(link);
  }
  for (cmark_node* image : images) {
    const char* given = cmark_node_get_url(image);
    const std::string_view url = given != nullptr ? given : "";
    if (isOtherHostImage(url)) replaceOtherHostImage(image, url);
  }
}

}  // namespace

std::vector<std::size_t> markdownPieceEnds(std::string_view text) {
  std::vector<std::size_t> ends;
  for (const MarkdownPiece& piece : scanMarkdownPieces(text).pieces) ends.push_back(piece.end);
  return ends;
}

std::string markdownPieceHTML(std::string_view piece, std::string_view sharedDefinitions) {
  std::string input;
  input.reserve(sharedDefinitions.size() + piece.size() + piece.size() / 16 + 2);
  if (!sharedDefinitions.empty()) {
    appendEscapingAngleBrackets(input, sharedDefinitions);
    input += '\n';
  }
  appendEscapingAngleBrackets(input, piece);

  const CmarkParser parser = gfmMarkdownParser(CMARK_OPT_DEFAULT, input);
  const CmarkDocument document(cmark_parser_finish(parser.get()));
  if (!document) return {};
  sanitizeMarkdownDocument(document.get());
  // The library's safe mode besides: no raw HTML, no script address survives its writer either.
  char* html =
      cmark_render_html(document.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return {};
  std::string rendered(html);
  std::free(html);
  return rendered;
}

void appendMarkdownPiecesHTML(std::string& out, std::string_view text) {
  const MarkdownPieceScan scan = scanMarkdownPieces(text);
  const std::string_view definitions = scan.pieces.size() > 1 ? std::string_view(scan.definitions) : "";
  std::string reopened;
  for (const MarkdownPiece& piece : scan.pieces) {
    std::string_view body = text.substr(piece.begin, piece.end - piece.begin);
    if (!piece.reopenedFence.empty()) {
      reopened.assign(piece.reopenedFence);
      reopened += '\n';
      reopened.append(body);
      body = reopened;
    }
    out += "<div class=\"markdown-piece\">\n";
    out += markdownPieceHTML(body, definitions);
    out += "</div>\n";
  }
}

}  // namespace quorvel::web_pages
