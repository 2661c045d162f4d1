/*
 * Turns an HTML page into a fragment with a fixed choice of elements and attributes, written anew
 * from the parsed tree and not cut from the input text. sanitize() walks the body, and
 * SanitizingWriter answers enter(), text() and leave() by appending to one output string. An
 * element is kept with its tags, unwrapped so that its content alone stays, or dropped with
 * everything inside it. A stack of open elements pairs each end tag with what enter() wrote, so
 * every enter() that returns true needs its leave().
 */
#include "ui/preview/HtmlSanitizer.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text/HtmlEscaping.h"
#include "core/text/TextUtils.h"
#include "sources/extraction/HtmlDocument.h"
#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {

namespace {

namespace rules = MarkdownLinkRules;

// Shown as they are, with the attributes below.
const std::unordered_set<std::string_view>& keptElements() {
  // An element in neither list, such as form or font, is unwrapped. The lookup is exact, so names
  // stand in lower case. A void element added here also needs an entry in isVoidElement(), or it
  // would get an end tag.
  static const std::unordered_set<std::string_view> names = {
      "a",      "abbr",    "address", "article", "aside", "b",          "bdi",     "bdo",    "blockquote",
      "br",     "caption", "cite",    "code",    "col",   "colgroup",   "dd",      "del",    "details",
      "dfn",    "div",     "dl",      "dt",      "em",    "figcaption", "figure",  "footer", "h1",
      "h2",     "h3",      "h4",      "h5",      "h6",    "header",     "hr",      "i",      "img",
      "ins",    "kbd",     "li",      "main",    "mark",  "nav",        "ol",      "p",      "pre",
      "q",      "rp",      "rt",      "ruby",    "s",     "samp",       "section", "small",  "span",
      "strong", "sub",     "summary", "sup",     "table", "tbody",      "td",      "tfoot",  "th",
      "thead",  "time",    "tr",      "u",       "ul",    "var",        "wbr",
  };
  return names;
}

// Left out with everything inside them: what runs, styles, embeds or reaches elsewhere, the form
// controls, and the document's head. A form itself is only unwrapped: whole pages stand inside one.
const std::unordered_set<std::string_view>& droppedElements() {
  // Tested before the kept names, so a name in both lists would be dropped.
  static const std::unordered_set<std::string_view> names = {
      "script",   "style",    "iframe",   "frame",  "frameset", "noframes", "object",
      "embed",    "applet",   "param",    "input",  "button",   "select",   "option",
      "optgroup", "textarea", "datalist", "output", "keygen",   "svg",      "math",
      "template", "noscript", "meta",     "link",   "base",     "head",     "title",
  };
  return names;
}

// Covers the void elements among the kept ones, which get no end tag and no stack entry. enter()
// handles img before it asks this.
bool isVoidElement(std::string_view name) {
  return name == "br" || name == "hr" || name == "img" || name == "wbr" || name == "col";
}

// The whole trimmed text must be a number: 12 passes, while 12px, +12 and a value too large for
// long long give nothing.
std::optional<long long> integerAttribute(std::string_view text) {
  text = trimmedView(text);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The folder of a "file:" page, where its local images must be.
std::optional<std::filesystem::path> pageFolder(const std::optional<Url>& base) {
  // A page at /docs/a/../page.html is normalized to /docs/page.html and gives /docs. Another
  // scheme or no base gives no folder, and writeImage() then leaves out local images.
  if (!base || rules::lowercasedScheme(*base) != "file") return std::nullopt;
  std::optional<std::string> path = filePathOfURL(base->absoluteString());
  if (!path) return std::nullopt;
  return std::filesystem::path(*path).lexically_normal().parent_path();
}

// Compares normalized paths as text. With the folder /docs, /docs/img/a.png becomes img/a.png and
// passes, /docs/../b.png becomes ../b.png and fails, and the folder itself becomes a dot and
// fails. An empty result means that no relative path exists.
bool isInsideFolder(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path relative = file.lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Keeps references to the document and the options, so both must outlive it. It serves one walk,
// as take() moves the output away.
class SanitizingWriter final : public HtmlDocument::Visitor {
 public:
  SanitizingWriter(const HtmlDocument& document, const HtmlSanitizer::Options& options)
      : document_(document), options_(options), folder_(pageFolder(options.baseURL)) {}

  bool enter(HtmlDocument::Element element) override {
    const std::string name = element.tagName();
    // Embedded SVG and MathML never reach here through their roots, which are dropped.
    if (!document_.isHtmlElement(element) || droppedElements().contains(name)) return false;
    if (!keptElements().contains(name)) return openUnwrapped();
    if (name == "img") {
      writeImage(element);
      return false;
    }
    if (isVoidElement(name)) {
      out_ += "<" + name;
      writeTitle(element);
      out_ += ">";
      return false;
    }
    // Depth counts written elements: 5 entries with 2 unwrapped make 3. At the limit a further
    // element loses its tags while its content still comes out. Images and void elements are
    // handled above and are not limited, since they open no level.
    if (open_.size() - unwrapped_ >= HtmlSanitizer::kMaxNesting) return openUnwrapped();
    if (name == "a") return openLink(element);
    out_ += "<" + name;
    writeTitle(element);
    if (name == "td" || name == "th") {
      writeSpan(element, "colspan");
      writeSpan(element, "rowspan");
    }
    if (name == "ol") {
      if (auto start = document_.attribute(element, "start")) {
        // Written from the parsed value, so 007 comes out as 7. Outside the range the attribute is
        // left out and the list counts from its default.
        if (auto value = integerAttribute(*start); value && *value >= -1'000'000 && *value <= 1'000'000)
          out_ += " start=\"" + std::to_string(*value) + "\"";
      }
    }
    out_ += ">";
    open_.push_back(name);
    return true;
  }

  // Relies on the walk calling it once for each enter() that returned true, innermost first;
  // otherwise back() would read an empty stack or close the wrong element. An empty name undoes
  // the count from openUnwrapped() and writes nothing.
  void leave(HtmlDocument::Element) override {
    std::string name = std::move(open_.back());
    open_.pop_back();
    if (name.empty()) {
      --unwrapped_;
      return;
    }
    out_ += "</" + name + ">";
  }

  void text(std::string_view text) override { appendHtmlEscaped(out_, text); }

  std::string take() { return std::move(out_); }

 private:
  // Its content is kept, its tags are not; an empty name on the stack stands for it.
  bool openUnwrapped() {
    open_.emplace_back();
    ++unwrapped_;
    return true;
  }

  void writeTitle(HtmlDocument::Element element) {
    if (auto title = document_.attribute(element, "title")) writeAttribute("title", *title);
  }

  // The value is escaped, the name is written as it stands: callers pass fixed names, not names
  // from the page.
  void writeAttribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    appendHtmlEscaped(out_, value);
    out_ += '"';
  }

  void writeSpan(HtmlDocument::Element element, std::string_view name) {
    const auto text = document_.attribute(element, name);
    if (!text) return;
    const auto value = integerAttribute(*text);
    // A span of 0, a negative one or one above kMaxSpan is left out, and the cell falls back to a
    // span of 1.
    if (value && *value >= 1 && *value <= HtmlSanitizer::kMaxSpan)
      out_ += " " + std::string(name) + "=\"" + std::to_string(*value) + "\"";
  }

  // A link whose address does not resolve or has a scheme the page rules refuse keeps its text only.
  bool openLink(HtmlDocument::Element element) {
    const auto href = document_.attribute(element, "href");
    std::optional<Url> url;
    // The scheme is judged on the resolved address, and that same address is written, so a
    // relative link no longer depends on the page's base.
    if (href) url = rules::resolveReference(trimmedView(*href), options_.baseURL);
    if (!url || !rules::isAllowedLinkScheme(*url)) return openUnwrapped();
    out_ += "<a";
    writeAttribute("href", url->absoluteString());
    writeTitle(element);
    out_ += ">";
    open_.emplace_back("a");
    return true;
  }

  // Each kind of address has its own rule, and an image that fails it leaves nothing behind, not
  // even its alt text. A web image with remote images turned off becomes a link instead.
  void writeImage(HtmlDocument::Element element) {
    const auto source = document_.attribute(element, "src");
    if (!source) return;
    const std::optional<Url> url = rules::resolveReference(trimmedView(*source), options_.baseURL);
    if (!url) return;
    const std::string alt(document_.attribute(element, "alt").value_or(""));
    const std::string scheme = rules::lowercasedScheme(*url);
    std::string address = url->absoluteString();
    if (scheme == "file") {
      // Only a file of the page's own folder, addressed through the viewer's private scheme.
      const std::optional<std::string> path = filePathOfURL(address);
      if (!folder_ || !path || !isInsideFolder(*path, *folder_)) return;
      std::optional<std::string> local = rules::localImageURL(*url);
      if (!local) return;
      address = std::move(*local);
    } else if (scheme == "data") {
      if (!rules::isAllowedDataImage(*url)) return;
    } else if (rules::isWebLink(*url)) {
      if (!options_.keepsRemoteImages) {
        out_ += "<a";
        writeAttribute("href", address);
        out_ += ">";
        // The alt text Chart gives [Image: Chart]. The link is opened and closed right here, so it
        // needs no stack entry.
        appendHtmlEscaped(out_, alt.empty() ? std::string("[Image]") : "[Image: " + alt + "]");
        out_ += "</a>";
        return;
      }
    } else {
      // Our private scheme among them: a page cannot name what the viewer serves.
      return;
    }
    out_ += "<img";
    writeAttribute("src", address);
    writeAttribute("alt", alt);
    writeTitle(element);
    out_ += " />";
  }

  const HtmlDocument& document_;
  const HtmlSanitizer::Options& options_;
  const std::optional<std::filesystem::path> folder_;
  std::string out_;
  // The open elements, an empty name for an unwrapped one; the kept ones set the depth.
  std::vector<std::string> open_;
  // Counts the empty names in open_. openUnwrapped() and leave() keep the two in step, so the
  // depth needs no scan and the subtraction in enter() cannot wrap below zero.
  std::size_t unwrapped_ = 0;
};

}  // namespace

std::string HtmlSanitizer::sanitize(std::string html, const Options& options) {
  std::optional<HtmlDocument> document = HtmlDocument::parse(std::move(html));
  // A failed parse and a missing body both give an empty string, which the caller cannot tell from
  // a page without content.
  if (!document) return {};
  const std::optional<HtmlDocument::Element> body = document->body();
  if (!body) return {};
  SanitizingWriter writer(*document, options);
  // The body itself is not written: what stands inside it is the fragment.
  struct BodyContent final : HtmlDocument::Visitor {
    explicit BodyContent(SanitizingWriter& writer, HtmlDocument::Element body) : writer(writer), body(body) {}
    // The body is let through without asking the writer, so leave() has to skip it too: the writer
    // has no stack entry for it.
    bool enter(HtmlDocument::Element element) override { return element == body || writer.enter(element); }
    void leave(HtmlDocument::Element element) override {
      if (!(element == body)) writer.leave(element);
    }
    void text(std::string_view text) override { writer.text(text); }
    SanitizingWriter& writer;
    HtmlDocument::Element body;
  } content(writer, *body);
  document->walk(*body, content);
  return writer.take();
}

}  // namespace quorvel
