/*
 * Shows an answer's Markdown as rich text in a browser widget that is exactly as large as its
 * text. render turns the Markdown into HTML, styleDocument sets fonts, colours and spacing,
 * applyCitationLinks turns citations in the text into links, and relayout fits the widget to the
 * result; this order matters, since each step works on what the one before left in the document. A
 * click ends in activateLink or, with Alt or Ctrl held, is taken over already at the press. Both
 * hand the address to actions_, and the context menu does the same with a payload made from the
 * link.
 */
#include "ui/qt/chat/CitationMarkdownTextView.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextList>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/diagnostics/ChatPerformanceSignposts.h"
#include "core/net/Url.h"
#include "knowledge/ChatCitationLink.h"
#include "ui/markdown/MarkdownPageBuilder.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/markdown/MissingImage.h"

namespace quorvel {

namespace {

// Converts to RGB first, as a palette colour may be held in another colour model. The channels run
// from 0 to 1, so opaque white becomes 1, 1, 1, 1.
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
  // The code background is the text colour at 8 percent, so it is a faint dark tint in a light
  // theme and a faint light one in a dark theme.
  code.setAlphaF(0.08f);
  result.codeBackground = citationViewColor(code);
  result.accent = citationViewColor(colors.color(QPalette::Highlight));
  return result;
}

// The point sizes of the chat's answer text: headings 1 to 6, body and code.
constexpr double kCitationHeadingSizes[6] = {18, 16, 15, 14, 13, 13};
constexpr double kCitationBodySize = 13;
constexpr double kCitationCodeSize = 12;

QString citationViewText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The format of the character at a document position; nothing past the text.
std::optional<QTextCharFormat> citationFormatAt(const QTextDocument& page, int position) {
  // Positions are looked up by block and then by fragment. In a block "abc" starting at 0,
  // positions 0 to 2 lie in a fragment, while 3 is the separator after it and has no fragment, so
  // it gives nothing.
  const QTextBlock block = page.findBlock(position);
  if (!block.isValid()) return std::nullopt;
  for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    if (fragment.contains(position)) return fragment.charFormat();
  }
  return std::nullopt;
}

// A link, not a named place (the page starts with one): an anchor with an address.
bool citationFormatIsLink(const QTextCharFormat& format) {
  return format.isAnchor() && !format.anchorHref().isEmpty();
}

// False for an ordinary web address as well as for text that is no address at all.
bool citationLinkIsItemTarget(const QString& href) {
  const std::optional<Url> url = Url::parse(href.toStdString());
  return url && CitationLinkTarget::parse(*url).has_value();
}

}  // namespace

CitationMarkdownTextView::CitationMarkdownTextView(std::string markdown, std::vector<ChatCitation> citations,
                                                   std::string selectNotificationName,
                                                   const Services& services, QWidget* parent)
    : QTextBrowser(parent),
      policy_(services.center, services.opening, services.lookup, services.mainExecutor),
      actions_(
          services.center, services.opening, policy_,
          services.resolveItemId ? services.resolveItemId : CitationLinkActions::ItemResolver([](Url url) {
            return ChatCitationLink::resolveItemId(std::move(url));
          }),
          services.mainExecutor, selectNotificationName),
      markdown_(std::move(markdown)),
      citations_(std::move(citations)) {
  // Qt must not follow links itself: with this off, the browser only emits anchorClicked, and the
  // lambda below decides what happens.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextBrowserInteraction);
  // The cursor shape depends on what lies under the pointer, so move events are needed with no
  // button pressed as well.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  // relayout makes the widget as tall as its text, so there is nothing to scroll; the surrounding
  // list does that.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  document()->setDocumentMargin(0);
  // The initializer of actions_ has used the name by now, so it can be moved from here. Moving it
  // earlier would leave the other user with a moved-from string.
  policy_.setSelectNotificationName(std::move(selectNotificationName));
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    // During a mouse click these are the modifiers of the release event. A link activated by
    // keyboard has none stored, and the current keyboard state is used.
    activateLink(link, clickModifiers_.value_or(QGuiApplication::keyboardModifiers()));
  });
  render();
}

void CitationMarkdownTextView::setMarkdown(std::string markdown, std::vector<ChatCitation> citations) {
  // A redraw of the surrounding row may bring the same answer again. Returning here spares the
  // parsing and keeps the user's selection, which a new document would lose.
  if (markdown == markdown_ && citations == citations_) return;
  markdown_ = std::move(markdown);
  citations_ = std::move(citations);
  render();
}

// Changes only the wrapping, so the document is laid out again but not rebuilt.
void CitationMarkdownTextView::setMaximumTextWidth(int width) {
  // relayout clamps between 1 and this value, and std::clamp requires that the upper bound not be
  // below the lower one.
  width = std::max(1, width);
  if (width == maximumTextWidth_) return;
  maximumTextWidth_ = width;
  relayout();
}

void CitationMarkdownTextView::render() {
  const ChatPerformanceSignposts::ID signpost =
      ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kMarkdownRender);
  MarkdownPageBuilder::Options options;
  options.palette = citationViewPalette(palette());
  // Remote images become links to their address: showing an answer never sends a request.
  options.keepsRemoteImages = false;
  const std::string html = MarkdownPageBuilder(std::move(options))
                               .html(MarkdownContent::markdown(markdown_), std::nullopt, std::nullopt, false);
  document()->clear();
  setHtml(QString::fromStdString(html));
  styleDocument();
  applyCitationLinks();
  ++renderCount_;
  ChatPerformanceSignposts::end(ChatPerformanceSignposts::kMarkdownRender, signpost);
  // Comes after the styling, because fonts, margins and links all affect the measured size.
  relayout();
}

// Walks the blocks once, changing block formats on the way but only collecting the character
// formats. Those are applied in a second loop, since setting them can split or merge the fragments
// that the iterator is walking over.
void CitationMarkdownTextView::styleDocument() {
  QTextDocument* page = document();
  const QColor secondary = palette().color(QPalette::PlaceholderText);
  const QColor accent = palette().color(QPalette::Highlight);
  const QString fixedFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  struct Restyle {
    int start;
    int length;
    QTextCharFormat format;
  };
  std::vector<Restyle> restyles;
  QTextCursor cursor(page);
  // Groups all changes into one edit, so the document doesn't lay itself out again after each of
  // them.
  cursor.beginEditBlock();
  for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat blockFormat = block.blockFormat();
    const int level = blockFormat.headingLevel();
    const bool isCodeBlock = blockFormat.nonBreakableLines();
    const bool isQuote = blockFormat.intProperty(QTextFormat::BlockQuoteLevel) > 0;
    if (level >= 1 && level <= 6) {
      blockFormat.setTopMargin(0);
      blockFormat.setBottomMargin(6);
    } else {
      blockFormat.setTopMargin(4);
      blockFormat.setBottomMargin(4);
      // Adds a little space between the lines of running text. Code keeps its tight lines.
      if (!isCodeBlock) blockFormat.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
    }
    cursor.setPosition(block.position());
    cursor.setBlockFormat(blockFormat);
    if (block.textList() != nullptr) {
      // The list's bullet or number is drawn in the block's own character format.
      QTextCharFormat prefix = block.charFormat();
      prefix.setForeground(secondary);
      // Pixel and point size are separate properties of a format. The one from the HTML is removed
      // so that the point size set next is the only one.
      prefix.clearProperty(QTextFormat::FontPixelSize);
      prefix.setFontPointSize(kCitationBodySize);
      cursor.setBlockCharFormat(prefix);
    }
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      QTextCharFormat format = fragment.charFormat();
      format.clearProperty(QTextFormat::FontPixelSize);
      if (level >= 1 && level <= 6) {
        // Level 2, for example, takes entry 1, which is 16 points. Headings are tested before
        // code, so code inside a heading keeps the heading's size.
        format.setFontPointSize(kCitationHeadingSizes[level - 1]);
        format.setFontWeight(QFont::Bold);
      } else if (isCodeBlock || format.fontFixedPitch() ||
                 format.fontFamilies().toStringList().contains(QStringLiteral("monospace"),
                                                               Qt::CaseInsensitive)) {
        format.setFontFamilies({fixedFamily});
        format.setFontFixedPitch(true);
        format.setFontPointSize(kCitationCodeSize);
      } else {
        format.setFontPointSize(kCitationBodySize);
      }
      if (citationFormatIsLink(format)) {
        format.setForeground(accent);
        format.setFontUnderline(true);
        const std::optional<Url> url = Url::parse(format.anchorHref().toStdString());
        // A citation gets a general hint instead of its internal address, an ordinary link its
        // address. A link that can't be parsed gets no tool tip.
        if (url && CitationLinkTarget::parse(*url)) {
          format.setToolTip(citationViewText(CitationLinkPass::kCitationTooltip));
        } else if (url) {
          format.setToolTip(plainTextToolTip(url->absoluteString()));
        }
      } else if (isQuote) {
        format.setForeground(secondary);
      }
      restyles.push_back({fragment.position(), fragment.length(), std::move(format)});
    }
  }
  for (const Restyle& restyle : restyles) {
    cursor.setPosition(restyle.start);
    cursor.setPosition(restyle.start + restyle.length, QTextCursor::KeepAnchor);
    // Replaces the whole format, which loses nothing: each one started as a copy of the fragment's
    // own, so bold or italic is still in it.
    cursor.setCharFormat(restyle.format);
  }
  cursor.endEditBlock();
}

// Finds citations in the laid out text instead of the Markdown, so the spans found can be used
// directly as cursor positions.
void CitationMarkdownTextView::applyCitationLinks() {
  if (citations_.empty()) return;
  QTextDocument* page = document();
  // The document's text by position: each block's text at its place, the separators between them
  // (and the marks of tables and frames) as paragraph separators, which no pattern matches.
  const int length = std::max(0, page->characterCount());
  QString text(length, QChar::ParagraphSeparator);
  std::vector<bool> linked(static_cast<std::size_t>(length), false);
  for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
    const QString blockText = block.text();
    const int at = block.position();
    // Keeps index and document position equal. With the blocks "Hi" and "[1]", the letters sit at
    // 0 and 1, the separator at 2 and the citation at 3 to 5.
    for (int i = 0; i < blockText.size() && at + i < length; ++i) text[at + i] = blockText[i];
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      // Marks what is already a link, so that the search below can ask about it for any position.
      if (!fragment.isValid() || !citationFormatIsLink(fragment.charFormat())) continue;
      for (int i = fragment.position(); i < fragment.position() + fragment.length() && i < length; ++i) {
        linked[static_cast<std::size_t>(i)] = true;
      }
    }
  }
  // The search reads UTF-8 but reports its spans in UTF-16 units, which is how Qt counts
  // positions. An offset into this string must not be used as a position.
  const std::string utf8 = text.toStdString();
  const std::vector<CitationLinkSpan> spans =
      CitationLinkPass::spans(utf8, citations_, [&](std::int32_t position) {
        return position >= 0 && position < length && linked[static_cast<std::size_t>(position)];
      });
  if (spans.empty()) return;
  QTextCharFormat link;
  link.setAnchor(true);
  link.setForeground(palette().color(QPalette::Highlight));
  link.setFontUnderline(true);
  link.setToolTip(citationViewText(CitationLinkPass::kCitationTooltip));
  QTextCursor cursor(page);
  cursor.beginEditBlock();
  for (const CitationLinkSpan& span : spans) {
    link.setAnchorHref(citationViewText(span.url.absoluteString()));
    cursor.setPosition(span.utf16Start);
    cursor.setPosition(span.utf16Start + span.utf16Length, QTextCursor::KeepAnchor);
    // Merging sets only the link's properties and leaves the font from styleDocument in place. No
    // text is inserted, so the positions of later spans stay right.
    cursor.mergeCharFormat(link);
  }
  cursor.endEditBlock();
}

void CitationMarkdownTextView::relayout() {
  const ChatPerformanceSignposts::ID signpost =
      ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kMarkdownLayout);
  QTextDocument* page = document();
  // Lifts the width left by the last layout; the ideal width would otherwise reflect the old
  // wrapping.
  page->setTextWidth(-1);
  const int ideal = static_cast<int>(std::ceil(page->idealWidth()));
  const int width = std::clamp(ideal, 1, maximumTextWidth_);
  page->setTextWidth(width);
  // Read only after the final width is set, since wrapping determines the height. Rounding up
  // keeps the last line from losing a fraction of a pixel.
  const int height = static_cast<int>(std::ceil(page->size().height()));
  setFixedSize(width + 2 * frameWidth(), height + 2 * frameWidth());
  ChatPerformanceSignposts::end(ChatPerformanceSignposts::kMarkdownLayout, signpost);
}

void CitationMarkdownTextView::activateLink(const QUrl& link, Qt::KeyboardModifiers modifiers) {
  // Uses the fully encoded form, so that spaces and other special characters reach the parser as
  // escapes. An address that still doesn't parse is ignored.
  const std::optional<Url> url = Url::parse(link.toString(QUrl::FullyEncoded).toStdString());
  if (!url) return;
  // Window managers take Alt-click for themselves, so Ctrl counts as well.
  actions_.linkActivated(*url, modifiers.testAnyFlags(Qt::AltModifier | Qt::ControlModifier));
}

std::optional<Url> CitationMarkdownTextView::linkNear(const QPoint& viewportPoint) const {
  const QTextDocument* page = document();
  // The character count includes the closing paragraph separator, so "Hello" counts 6 and has a
  // length of 5. An empty document gives 0 and has no link.
  const int length = page->characterCount() - 1;
  if (length <= 0) return std::nullopt;
  const int index = cursorForPosition(viewportPoint).position();
  // The pass is given the index under the pointer and asks back for the address at the positions
  // it wants to try; ordinary text answers with nothing.
  return CitationLinkPass::linkURLNear(
      index, length, [page](std::int32_t position) -> std::optional<std::string> {
        const std::optional<QTextCharFormat> format = citationFormatAt(*page, position);
        if (!format || !citationFormatIsLink(*format)) return std::nullopt;
        return format->anchorHref().toStdString();
      });
}

// The point is in viewport coordinates. The caller has to see to the menu's deletion in both
// cases, the standard menu and the one for a link.
QMenu* CitationMarkdownTextView::createContextMenuAt(const QPoint& viewportPoint) {
  const std::optional<Url> url = linkNear(viewportPoint);
  if (!url) return createStandardContextMenu(viewportPoint);
  const CitationPayload payload = CitationPayload::forLink(*url);
  auto* menu = new QMenu(this);
  QAction* open = menu->addAction(citationViewText(CitationLinkActions::kOpenInSourceTitle));
  // The payload is captured by value, because the menu is used long after this method has
  // returned.
  connect(open, &QAction::triggered, this, [this, payload] { actions_.openInSource(payload); });
  QAction* select = menu->addAction(citationViewText(CitationLinkActions::kSelectInTimelineTitle));
  connect(select, &QAction::triggered, this, [this, payload] { actions_.selectInTimeline(payload); });
  return menu;
}

void CitationMarkdownTextView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createContextMenuAt(viewport()->mapFromGlobal(event->globalPos()));
  // popup returns at once, so the menu can't be deleted here and has to remove itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  event->accept();
}

void CitationMarkdownTextView::mousePressEvent(QMouseEvent* event) {
  const bool alternate = event->modifiers().testAnyFlags(Qt::AltModifier | Qt::ControlModifier);
  if (alternate && event->button() == Qt::LeftButton) {
    if (const std::optional<Url> url = linkNear(event->position().toPoint())) {
      // The alternate click opens and is consumed: no selection, no link activation.
      const CitationPayload payload = CitationPayload::forLink(*url);
      // A link to an item opens in its source. Any other link goes the usual way, with the
      // alternate flag set.
      if (payload.itemId) {
        actions_.openInSource(payload);
      } else {
        actions_.linkActivated(*url, true);
      }
      // The release belonging to this press must not reach the base class, which never saw the
      // press.
      swallowRelease_ = true;
      event->accept();
      return;
    }
  }
  QTextBrowser::mousePressEvent(event);
}

void CitationMarkdownTextView::mouseMoveEvent(QMouseEvent* event) {
  // The base class sets its own cursor for links, so it has to run before the shape for citations
  // is set.
  QTextBrowser::mouseMoveEvent(event);
  // Citations show the arrow (the crosshair with Alt or Ctrl held); ordinary links the pointing hand.
  const QString href = anchorAt(event->position().toPoint());
  if (href.isEmpty() || !citationLinkIsItemTarget(href)) return;
  const bool alternate = event->modifiers().testAnyFlags(Qt::AltModifier | Qt::ControlModifier);
  viewport()->setCursor(alternate ? Qt::CrossCursor : Qt::ArrowCursor);
}

bool CitationMarkdownTextView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    // Help positions are relative to the viewport, which is what cursorForPosition expects.
    const int position = cursorForPosition(help->pos()).position();
    const std::optional<QTextCharFormat> format = citationFormatAt(*document(), position);
    if (format && !format->toolTip().isEmpty()) {
      QToolTip::showText(help->globalPos(), format->toolTip(), viewport());
    } else {
      // Takes down the tip of a link the pointer has left for plain text.
      QToolTip::hideText();
    }
    return true;
  }
  return QTextBrowser::viewportEvent(event);
}

// Called by the document for whatever its HTML refers to. The name is deliberately unused, so no
// address or path in an answer can lead to a load.
QVariant CitationMarkdownTextView::loadResource(int type, const QUrl& /*name*/) {
  // Never the base class, which reads files; an answer shows no picture.
  if (type == QTextDocument::ImageResource) return QVariant(missingImagePicture());
  return QVariant(QByteArray(""));
}

void CitationMarkdownTextView::mouseReleaseEvent(QMouseEvent* event) {
  // Reads and clears the flag in one step, so exactly one release is consumed and the next click
  // works normally.
  if (std::exchange(swallowRelease_, false)) {
    event->accept();
    return;
  }
  // The link is activated inside the base class's handling of the release.
  clickModifiers_ = event->modifiers();
  QTextBrowser::mouseReleaseEvent(event);
  // Cleared after the click, or a later activation by keyboard would be judged by the modifiers of
  // this one.
  clickModifiers_.reset();
}

}  // namespace quorvel
