#include "ui/qt/chat/CitationMarkdownTextView.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/Url.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "ui/markdown/MarkdownPageBuilder.h"

namespace quorvel {

namespace {

RGBAColor citationViewColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  return {rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()};
}

MarkdownPalette citationViewPalette(const QPalette& colors) {
  MarkdownPalette result;
  result.text = citationViewColor(colors.color(QPalette::Text));
  result.secondaryText = citationViewColor(colors.color(QPalette::PlaceholderText));
  result.link = citationViewColor(colors.color(QPalette::Link));
  result.separator = citationViewColor(colors.color(QPalette::Mid));
  QColor code = colors.color(QPalette::Text);
  code.setAlphaF(0.08f);
  result.codeBackground = citationViewColor(code);
  result.accent = citationViewColor(colors.color(QPalette::Highlight));
  return result;
}

// The linked citations name their target between angle brackets, which the page builder turns into
// text before parsing (no tag of the answer may become an element). A target without white space
// or brackets needs none, so they are dropped there; any other text stays as it is.
std::string citationTargetsWithoutAngleBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("](<", at);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + 3;
    const std::size_t close = text.find(">)", start);
    if (close == std::string_view::npos) break;
    const std::string_view target = text.substr(start, close - start);
    const bool plain = !target.empty() && target.find_first_of(" \t\r\n<>") == std::string_view::npos;
    out.append(text.substr(at, open - at));
    if (plain) {
      out += "](";
      out.append(target);
      out += ')';
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

CitationMarkdownTextView::CitationMarkdownTextView(std::string markdown, std::vector<ChatCitation> citations,
                                                   std::string selectNotificationName,
                                                   const Services& services, QWidget* parent)
    : QTextBrowser(parent),
      policy_(services.center, services.opening, services.lookup, services.mainExecutor),
      markdown_(std::move(markdown)),
      citations_(std::move(citations)) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  document()->setDocumentMargin(0);
  policy_.setSelectNotificationName(std::move(selectNotificationName));
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    activateLink(link, clickModifiers_.value_or(QGuiApplication::keyboardModifiers()));
  });
  render();
}

void CitationMarkdownTextView::setMarkdown(std::string markdown, std::vector<ChatCitation> citations) {
  if (markdown == markdown_ && citations == citations_) return;
  markdown_ = std::move(markdown);
  citations_ = std::move(citations);
  render();
}

void CitationMarkdownTextView::setMaximumTextWidth(int width) {
  width = std::max(1, width);
  if (width == maximumTextWidth_) return;
  maximumTextWidth_ = width;
  relayout();
}

void CitationMarkdownTextView::render() {
  MarkdownPageBuilder::Options options;
  options.palette = citationViewPalette(palette());
  // Remote images become links to their address: showing an answer never sends a request.
  options.keepsRemoteImages = false;
  const std::string linkified =
      citationTargetsWithoutAngleBrackets(CitationCopyFormatter::linkifyCitations(markdown_, citations_));
  const std::string html = MarkdownPageBuilder(std::move(options))
                               .html(MarkdownContent::markdown(linkified), std::nullopt, std::nullopt, false);
  document()->clear();
  setHtml(QString::fromStdString(html));
  ++renderCount_;
  relayout();
}

void CitationMarkdownTextView::relayout() {
  QTextDocument* page = document();
  page->setTextWidth(-1);
  const int ideal = static_cast<int>(std::ceil(page->idealWidth()));
  const int width = std::clamp(ideal, 1, maximumTextWidth_);
  page->setTextWidth(width);
  const int height = static_cast<int>(std::ceil(page->size().height()));
  setFixedSize(width + 2 * frameWidth(), height + 2 * frameWidth());
}

void CitationMarkdownTextView::activateLink(const QUrl& link, Qt::KeyboardModifiers modifiers) {
  const std::optional<Url> url = Url::parse(link.toString(QUrl::FullyEncoded).toStdString());
  if (!url) return;
  // Window managers take Alt-click for themselves, so Ctrl counts as well.
  policy_.linkActivated(*url, modifiers.testAnyFlags(Qt::AltModifier | Qt::ControlModifier));
}

QVariant CitationMarkdownTextView::loadResource(int type, const QUrl& /*name*/) {
  // Never the base class, which reads files; an empty image leaves the picture out.
  if (type == QTextDocument::ImageResource) return QVariant(QImage());
  return QVariant(QByteArray(""));
}

void CitationMarkdownTextView::mouseReleaseEvent(QMouseEvent* event) {
  // The link is activated inside the base class's handling of the release.
  clickModifiers_ = event->modifiers();
  QTextBrowser::mouseReleaseEvent(event);
  clickModifiers_.reset();
}

}  // namespace quorvel
