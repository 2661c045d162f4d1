#include "ui/markdown/MarkdownPageBuilder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/text/GfmMarkdownParser.h"
#include "core/text/HtmlEscaping.h"
#include "core/text/TextUtils.h"
#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {

namespace {

namespace rules = MarkdownLinkRules;

// What the parser reads: "<" and ">" as character references, so raw HTML and block quote markers
// stay text.
std::string escapeAngleBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Qt lays out a run of text without a break opportunity in time quadratic in its length (600 KB
// without a space took four and a half seconds): a zero-width space goes after every
// kMaxUnbrokenRun characters of such a run, which changes where a line may wrap, not what shows.
// The run is followed across the texts of one page.
class BreakableText {
 public:
  static constexpr std::size_t kMaxUnbrokenRun = 512;

  // The text escaped, with the breaks its runs need.
  void append(std::string& out, std::string_view text) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if ((byte & 0xC0) == 0x80) continue;  // inside a character
      if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
        run_ = 0;
        continue;
      }
      if (++run_ <= kMaxUnbrokenRun) continue;
      appendHtmlEscaped(out, text.substr(written, i - written));
      out += "\u200B";
      written = i;
      run_ = 1;
    }
    appendHtmlEscaped(out, text.substr(written));
  }
  // Markup that breaks lines (a block's end) ends the run.
  void endRun() { run_ = 0; }

 private:
  std::size_t run_ = 0;
};

// The text cut to the byte bound at its last line break (at a character boundary when it has
// none); nothing when it fits.
std::optional<std::string_view> truncatedMarkdownText(std::string_view text) {
  if (text.size() <= MarkdownPageBuilder::kMaxTextBytes) return std::nullopt;
  const std::string_view head = text.substr(0, MarkdownPageBuilder::kMaxTextBytes);
  const std::size_t lineBreak = head.rfind('\n');
  if (lineBreak != std::string_view::npos) return head.substr(0, lineBreak);
  std::size_t end = head.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return head.substr(0, end);
}

// The plain rest within its bounds, cut after its last whole line there (at a character boundary
// when a line alone passes the byte bound); nothing when it fits.
std::optional<std::string_view> cutPlainRest(std::string_view rest) {
  std::size_t end = 0;
  for (std::int64_t lines = 0; lines < MarkdownPageBuilder::kMaxPlainRestLines; ++lines) {
    const std::size_t lineBreak = rest.find('\n', end);
    if (lineBreak == std::string_view::npos) {
      end = rest.size();
      break;
    }
    end = lineBreak + 1;
  }
  if (end == rest.size() && rest.size() <= MarkdownPageBuilder::kMaxPlainRestBytes) return std::nullopt;
  if (end > MarkdownPageBuilder::kMaxPlainRestBytes) {
    const std::string_view head = rest.substr(0, MarkdownPageBuilder::kMaxPlainRestBytes);
    const std::size_t lineBreak = head.rfind('\n');
    end = lineBreak != std::string_view::npos ? lineBreak + 1 : head.size();
    while (lineBreak == std::string_view::npos && end > 0 &&
           (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80)
      --end;
  }
  return rest.substr(0, end);
}

std::string_view markdownLiteral(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? std::string_view(literal) : std::string_view();
}

std::string_view markdownTypeString(cmark_node* node) {
  const char* type = cmark_node_get_type_string(node);
  return type ? std::string_view(type) : std::string_view();
}

// The plain text of a node's inlines (a link's label, an image's alt text), without recursion.
std::string markdownPlainText(cmark_node* node) {
  std::string text;
  cmark_iter* iter = cmark_iter_new(node);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* current = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(current)) {
      case CMARK_NODE_TEXT:
        text += markdownLiteral(current);
        break;
      case CMARK_NODE_CODE:
        text += restoreAngleBrackets(markdownLiteral(current));
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        text.push_back(' ');
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  return text;
}

bool isMarkdownLeaf(cmark_node_type type) {
  switch (type) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_FOOTNOTE_REFERENCE:
      return true;
    default:
      return false;
  }
}

bool isInTightList(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

CmarkDocument parseMarkdownDocument(std::string_view text) {
  const CmarkParser parser = gfmMarkdownParser(CMARK_OPT_VALIDATE_UTF8, text);
  return CmarkDocument(cmark_parser_finish(parser.get()));
}

// One walk of the document, writing HTML as it goes.
class MarkdownHtmlWriter {
 public:
  MarkdownHtmlWriter(const MarkdownPageBuilder::Options& options, const std::optional<Url>& baseURL,
                     bool allowsLocal, std::string& out)
      : options_(options), baseURL_(baseURL), allowsLocal_(allowsLocal), out_(out) {}

  // The line (from 1) where the walk stopped writing because a bound was passed: everything from
  // there on is the caller's to show as plain text. Elements opened before it were closed.
  std::optional<int> cutLine() const { return cutLine_; }

  void write(cmark_node* document) {
    cmark_iter* iter = cmark_iter_new(document);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter);
      const cmark_node_type type = cmark_node_get_type(node);
      if (type == CMARK_NODE_DOCUMENT) continue;
      if (!cutLine_ && event == CMARK_EVENT_ENTER && passesBound(node, type)) {
        cutLine_ = std::max(cmark_node_get_start_line(node), 1);
      }
      // Past the cut only the elements already open are closed: anything entered is passed over
      // with what is inside it.
      if (cutLine_ && event == CMARK_EVENT_ENTER) {
        if (!isMarkdownLeaf(type)) cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        continue;
      }
      if (isMarkdownLeaf(type)) {
        writeLeaf(node, type);
        continue;
      }
      if (type == CMARK_NODE_IMAGE) {
        // The alt text is the image's; its inlines are not walked again.
        if (event == CMARK_EVENT_ENTER && depth_ < MarkdownPageBuilder::kMaxNesting) writeImage(node);
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        continue;
      }
      if (event == CMARK_EVENT_ENTER) {
        ++depth_;
        if (depth_ <= MarkdownPageBuilder::kMaxNesting) open(node, type);
      } else {
        if (depth_ <= MarkdownPageBuilder::kMaxNesting) close(node, type);
        --depth_;
      }
    }
    cmark_iter_free(iter);
  }

 private:
  // A list being written: its items, how many were written, and how it numbers them.
  struct OpenList {
    cmark_node* node;
    bool ordered;
    int start;
    std::int64_t items = 0;
    std::int64_t written = 0;
  };

  // Counts the list items and table cells the page lays out; true for the one past a bound.
  bool passesBound(cmark_node* node, cmark_node_type type) {
    if (type == CMARK_NODE_ITEM) return ++listItems_ > MarkdownPageBuilder::kMaxListItems;
    if (markdownTypeString(node) == "table_cell") return ++tableCells_ > MarkdownPageBuilder::kMaxTableCells;
    return false;
  }

  // A list's element, or the next one that continues it: one list of many items lays out in time
  // quadratic in them, a run of short ones in linear time. All but the last run keep no space below.
  void openListBlock(const OpenList& list) {
    const bool continued = list.written + MarkdownPageBuilder::kListItemsPerBlock < list.items;
    const char* style = continued ? " style=\"margin-bottom: 0\"" : "";
    if (list.ordered) {
      out_ += "<ol start=\"" + std::to_string(list.start + list.written) + "\"" + style + ">\n";
    } else {
      out_ += std::string("<ul") + style + ">\n";
    }
  }

  void openListItem(cmark_node* item) {
    if (lists_.empty() || cmark_node_parent(item) != lists_.back().node) return;
    OpenList& list = lists_.back();
    if (list.written > 0 && list.written % MarkdownPageBuilder::kListItemsPerBlock == 0) {
      out_ += list.ordered ? "</ol>\n" : "</ul>\n";
      openListBlock(list);
    }
    ++list.written;
  }

  void writeLeaf(cmark_node* node, cmark_node_type type) {
    switch (type) {
      case CMARK_NODE_TEXT:
        // An autolink's text is the raw source, references included.
        if (openAnchors_.empty()) {
          text_.append(out_, markdownLiteral(node));
        } else {
          text_.append(out_, restoreAngleBrackets(markdownLiteral(node)));
        }
        break;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        text_.append(out_, restoreAngleBrackets(markdownLiteral(node)));
        out_ += "</code>";
        break;
      case CMARK_NODE_CODE_BLOCK:
        out_ += "<pre><code>";
        text_.append(out_, restoreAngleBrackets(markdownLiteral(node)));
        out_ += "</code></pre>\n";
        text_.endRun();
        break;
      // Never an element: raw HTML is shown as the text it is.
      case CMARK_NODE_HTML_BLOCK:
        out_ += "<p>";
        text_.append(out_, markdownLiteral(node));
        out_ += "</p>\n";
        text_.endRun();
        break;
      case CMARK_NODE_HTML_INLINE:
        text_.append(out_, markdownLiteral(node));
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr />\n";
        break;
      case CMARK_NODE_SOFTBREAK:
        out_ += "\n";
        text_.endRun();
        break;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br />\n";
        text_.endRun();
        break;
      default:
        break;
    }
  }

  void open(cmark_node* node, cmark_node_type type) {
    const std::string_view extension = markdownTypeString(node);
    if (extension == "table") {
      tableAlignments_ = cmark_gfm_extensions_get_table_alignments(node);
      tableColumns_ = cmark_gfm_extensions_get_table_columns(node);
      out_ += "<table border=\"1\" cellspacing=\"0\" cellpadding=\"6\" width=\"100%\">\n";
      return;
    }
    if (extension == "table_header" || extension == "table_row") {
      inHeaderRow_ = extension == "table_header";
      column_ = 0;
      out_ += "<tr>";
      return;
    }
    if (extension == "table_cell") {
      out_ += inHeaderRow_ ? "<th" : "<td";
      if (column_ < tableColumns_ && tableAlignments_ != nullptr) {
        switch (tableAlignments_[column_]) {
          case 'l':
            out_ += " align=\"left\"";
            break;
          case 'c':
            out_ += " align=\"center\"";
            break;
          case 'r':
            out_ += " align=\"right\"";
            break;
          default:
            break;
        }
      }
      ++column_;
      out_ += ">";
      return;
    }
    if (extension == "strikethrough") {
      out_ += "<s>";
      return;
    }
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += "<blockquote>\n";
        break;
      case CMARK_NODE_LIST: {
        OpenList list{node, cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                      cmark_node_get_list_start(node)};
        for (cmark_node* item = cmark_node_first_child(node); item != nullptr; item = cmark_node_next(item)) {
          ++list.items;
        }
        openListBlock(list);
        lists_.push_back(list);
        break;
      }
      case CMARK_NODE_ITEM:
        openListItem(node);
        if (extension == "tasklist") {
          out_ += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "<li class=\"checked\">"
                                                                       : "<li class=\"unchecked\">";
        } else {
          out_ += "<li>";
        }
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!isInTightList(node)) out_ += "<p>";
        break;
      case CMARK_NODE_HEADING:
        out_ += "<h" + std::to_string(cmark_node_get_heading_level(node)) + ">";
        break;
      case CMARK_NODE_EMPH:
        out_ += "<em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += "<strong>";
        break;
      case CMARK_NODE_LINK:
        openLink(node);
        break;
      default:
        break;
    }
  }

  void close(cmark_node* node, cmark_node_type type) {
    const std::string_view extension = markdownTypeString(node);
    const bool isInline = type == CMARK_NODE_EMPH || type == CMARK_NODE_STRONG || type == CMARK_NODE_LINK ||
                          extension == "strikethrough";
    if (!isInline) text_.endRun();
    if (extension == "table") {
      out_ += "</table>\n";
      tableAlignments_ = nullptr;
      tableColumns_ = 0;
      return;
    }
    if (extension == "table_header" || extension == "table_row") {
      out_ += "</tr>\n";
      return;
    }
    if (extension == "table_cell") {
      out_ += inHeaderRow_ ? "</th>" : "</td>";
      return;
    }
    if (extension == "strikethrough") {
      out_ += "</s>";
      return;
    }
    switch (type) {
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += "</blockquote>\n";
        break;
      case CMARK_NODE_LIST:
        out_ += cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
        if (!lists_.empty() && lists_.back().node == node) lists_.pop_back();
        break;
      case CMARK_NODE_ITEM:
        out_ += "</li>\n";
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!isInTightList(node)) out_ += "</p>\n";
        break;
      case CMARK_NODE_HEADING:
        out_ += "</h" + std::to_string(cmark_node_get_heading_level(node)) + ">\n";
        break;
      case CMARK_NODE_EMPH:
        out_ += "</em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += "</strong>";
        break;
      case CMARK_NODE_LINK:
        if (!openAnchors_.empty()) {
          if (openAnchors_.back()) out_ += "</a>";
          openAnchors_.pop_back();
        }
        break;
      default:
        break;
    }
  }

  // A link whose address does not resolve or has another scheme is written as its text alone.
  void openLink(cmark_node* node) {
    const char* destination = cmark_node_get_url(node);
    const std::optional<Url> url =
        rules::resolveReference(restoreAngleBrackets(destination ? destination : ""), baseURL_);
    if (!url || !rules::isAllowedLinkScheme(*url)) {
      openAnchors_.push_back(false);
      return;
    }
    const bool isCitation = rules::isCitationLink(*url);
    const bool isAccent = isCitation || (rules::isWebLink(*url) &&
                                         rules::isYouTubeTimestampLink(*url, markdownPlainText(node)));
    out_ += "<a href=\"";
    appendHtmlEscaped(out_, url->absoluteString());
    out_ += "\"";
    if (isAccent) out_ += " class=\"" + std::string(MarkdownPageBuilder::kAccentLinkClass) + "\"";
    const char* title = cmark_node_get_title(node);
    if (isCitation) {
      out_ += " title=\"" + std::string(MarkdownPageBuilder::kCitationTooltip) + "\"";
    } else if (title != nullptr && *title != '\0') {
      out_ += " title=\"";
      appendHtmlEscaped(out_, title);
      out_ += "\"";
    }
    out_ += ">";
    openAnchors_.push_back(true);
  }

  void writeImage(cmark_node* node) {
    const char* source = cmark_node_get_url(node);
    const std::optional<Url> url = rules::resolveReference(source ? source : "", baseURL_);
    if (!url || !rules::isAllowedImageScheme(*url, allowsLocal_)) return;
    const std::string alt = markdownPlainText(node);
    const std::string scheme = rules::lowercasedScheme(*url);
    std::string address = url->absoluteString();
    if (scheme == "file") {
      std::optional<std::string> local = rules::localImageURL(*url);
      if (!local) return;
      address = std::move(*local);
    } else if (scheme == "data") {
      if (!rules::isAllowedDataImage(*url)) return;
    } else if (rules::isWebLink(*url) && !options_.keepsRemoteImages) {
      out_ += "<a href=\"";
      appendHtmlEscaped(out_, address);
      out_ += "\">";
      appendHtmlEscaped(out_, alt.empty() ? std::string("[Image]") : "[Image: " + alt + "]");
      out_ += "</a>";
      return;
    }
    out_ += "<img src=\"";
    appendHtmlEscaped(out_, address);
    out_ += "\" alt=\"";
    appendHtmlEscaped(out_, alt);
    out_ += "\" />";
  }

  const MarkdownPageBuilder::Options& options_;
  const std::optional<Url>& baseURL_;
  const bool allowsLocal_;
  std::string& out_;
  int depth_ = 0;
  std::vector<OpenList> lists_;
  BreakableText text_;
  std::int64_t listItems_ = 0;
  std::int64_t tableCells_ = 0;
  std::optional<int> cutLine_;
  // Whether each open link wrote an anchor.
  std::vector<bool> openAnchors_;
  const std::uint8_t* tableAlignments_ = nullptr;
  std::uint16_t tableColumns_ = 0;
  std::uint16_t column_ = 0;
  bool inHeaderRow_ = false;
};

// Where the first line holding more "|" than a table may have columns starts; npos when none does.
std::size_t firstOverwideTableLine(std::string_view text) {
  std::size_t lineStart = 0;
  std::size_t pipes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lineStart = i + 1;
      pipes = 0;
    } else if (text[i] == '|' && ++pipes > MarkdownPageBuilder::kMaxTableColumns) {
      return lineStart;
    }
  }
  return std::string_view::npos;
}

// Where the line (from 1) starts; the end of the text when it has fewer lines.
std::size_t lineOffset(std::string_view text, int line) {
  std::size_t offset = 0;
  for (int current = 1; current < line; ++current) {
    const std::size_t lineBreak = text.find('\n', offset);
    if (lineBreak == std::string_view::npos) return text.size();
    offset = lineBreak + 1;
  }
  return offset;
}

void appendPlainTextBlock(std::string& out, std::string_view text) {
  out += "<pre class=\"plain\">";
  BreakableText().append(out, text);
  out += "</pre>\n";
}

// The page's own blocks: a block whose lines the page broke itself is preformatted, any other is a
// paragraph whose line breaks are the only ones.
void appendPageTextBlocks(std::string& out, std::string_view text) {
  BreakableText breakable;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view block = text.substr(start, end - start);
    start = end + 2;
    while (!block.empty() && block.front() == '\n') block.remove_prefix(1);
    while (!block.empty() && (block.back() == '\n' || block.back() == ' ' || block.back() == '\t'))
      block.remove_suffix(1);
    if (block.find_first_not_of(" \t\n") == std::string_view::npos) continue;
    const bool preformatted = block.find('\n') != std::string_view::npos;
    out += preformatted ? "<pre>" : "<p>";
    breakable.append(out, preformatted ? block : trimmedView(block));
    breakable.endRun();
    out += preformatted ? "</pre>\n" : "</p>\n";
  }
}

}  // namespace

std::string MarkdownPageBuilder::css(const MarkdownPalette& palette) {
  const std::string text = cssRGBAColor(palette.text);
  const std::string secondary = cssRGBAColor(palette.secondaryText);
  const std::string separator = cssRGBAColor(palette.separator);
  const std::string codeBackground = cssRGBAColor(palette.codeBackground);
  std::string css;
  css += "body { margin: 0; padding: 12px; color: " + text + "; font-size: 13px; line-height: 1.5; }\n";
  css += "a { color: " + cssRGBAColor(palette.link) + "; text-decoration: none; }\n";
  css += "a." + std::string(kAccentLinkClass) + " { color: " + cssRGBAColor(palette.accent) +
         "; text-decoration: underline; }\n";
  // Rich text has no opacity: an error is dimmed by the secondary colour.
  css += ".is-error { color: " + secondary + "; }\n";
  css += "h1, h2, h3 { margin-top: 16px; margin-bottom: 8px; }\n";
  css += "h1 { font-size: 20px; }\nh2 { font-size: 16px; }\nh3 { font-size: 14px; }\n";
  css += "p { margin-top: 0; margin-bottom: 12px; }\n";
  css += "ul, ol { margin-top: 0; margin-bottom: 12px; margin-left: 20px; }\n";
  css += "li { margin-top: 4px; margin-bottom: 4px; }\n";
  css += "pre { background-color: " + codeBackground + "; padding: 12px; margin-bottom: 12px; }\n";
  css += "code { font-size: 12px; background-color: " + codeBackground + "; }\n";
  css += "pre code { background-color: transparent; }\n";
  css += "blockquote { margin-top: 0; margin-bottom: 12px; margin-left: 12px; color: " + secondary + "; }\n";
  css += "table { border-collapse: collapse; border-color: " + separator + "; margin-bottom: 12px; }\n";
  css += "th, td { border-color: " + separator + "; padding: 6px; vertical-align: top; }\n";
  css +=
      "pre.plain { margin: 0; padding: 0; background-color: transparent; white-space: pre-wrap; "
      "font-size: 12px; }\n";
  return css;
}

std::string MarkdownPageBuilder::html(const MarkdownContent& content, const std::optional<Url>& baseURL,
                                      const std::optional<Url>& fileAccessRoot, bool isError) const {
  const std::optional<std::string_view> truncated = truncatedMarkdownText(content.text);
  const std::string_view text = truncated.value_or(std::string_view(content.text));

  std::string out;
  out.reserve(text.size() + text.size() / 4 + 4096);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" />\n<style>\n";
  out += css(options_.palette);
  out += "</style></head>\n<body><div id=\"content\" class=\"";
  out += isError ? "markdown is-error" : "markdown";
  out += "\">\n";

  bool written = false;
  // What follows a bound the page passed, shown as written.
  std::string_view plainRest;
  if (content.kind == MarkdownContent::Kind::markdown) {
    std::string_view markdown = text;
    if (const std::size_t wide = firstOverwideTableLine(text); wide != std::string_view::npos) {
      markdown = text.substr(0, wide);
      plainRest = text.substr(wide);
    }
    const auto document = parseMarkdownDocument(escapeAngleBrackets(markdown));
    if (document && cmark_node_first_child(document.get()) != nullptr) {
      MarkdownHtmlWriter writer(options_, baseURL, fileAccessRoot.has_value(), out);
      writer.write(document.get());
      if (const std::optional<int> cut = writer.cutLine())
        plainRest = text.substr(lineOffset(markdown, *cut));
      written = true;
    }
  }
  if (written && !plainRest.empty()) {
    out += "<p>";
    appendHtmlEscaped(out, kPlainRestNotice);
    out += "</p>\n";
    const std::optional<std::string_view> cut = cutPlainRest(plainRest);
    appendPlainTextBlock(out, cut.value_or(plainRest));
    if (cut) {
      out += "<p>";
      appendHtmlEscaped(out, kPlainRestCutNotice);
      out += "</p>\n";
    }
  }
  if (content.kind == MarkdownContent::Kind::pageText &&
      text.find_first_not_of(" \t\n") != std::string_view::npos) {
    appendPageTextBlocks(out, text);
    written = true;
  }
  // Plain text, and Markdown that parses to nothing.
  if (!written) appendPlainTextBlock(out, text);
  if (truncated) {
    out += "<p>";
    appendHtmlEscaped(out, kTruncationNotice);
    out += "</p>\n";
  }
  out += "</div></body></html>\n";
  return out;
}

}  // namespace quorvel
