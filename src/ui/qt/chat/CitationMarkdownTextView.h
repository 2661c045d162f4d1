// A finished chat answer as formatted, selectable text whose citation markers are links to the cited
// items. The page comes from the Markdown page builder, so the model's text can add no element and
// links keep only allowed schemes; the view loads nothing (remote images stay links, and any
// resource the page asks for is answered with nothing). The chat style is applied to the built
// document, and the citation markers, timed citations and (in an answer about one video) bare times
// become links on the document's text. A click on a citation selects the item in the timeline
// through the select notice (a timed video citation also plays the video), with Alt or Ctrl held
// opens it; web and mail addresses go to the desktop through the item opening; every other link
// opens nothing. A right-click near a link offers "Open in Source" and "Select in tessaro’s
// Timeline". Its size follows its text up to the width it is given. Main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTextBrowser>

#include <asio/any_io_executor.hpp>

#include "knowledge/chat/ChatRecords.h"
#include "ui/chat/CitationLinks.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

class QMenu;

namespace quorvel {

class ItemOpening;
namespace platform {
class NotificationCenter;
}

class CitationMarkdownTextView final : public QTextBrowser {
  Q_OBJECT

 public:
  // All outlive the view.
  struct Services {
    platform::NotificationCenter& center;
    ItemOpening& opening;
    MarkdownLinkPolicy::ItemLookup& lookup;
    asio::any_io_executor mainExecutor;
    // Finds the item a link's address is stored for ("Select in tessaro’s Timeline" on a web link);
    // the shared database's lookup when empty.
    CitationLinkActions::ItemResolver resolveItemId = {};
  };

  CitationMarkdownTextView(std::string markdown, std::vector<ChatCitation> citations,
                           std::string selectNotificationName, const Services& services,
                           QWidget* parent = nullptr);

  // Builds the page again only when the text or the citations changed.
  void setMarkdown(std::string markdown, std::vector<ChatCitation> citations);
  // The widest the text may lay out; the view then takes the height its text needs.
  void setMaximumTextWidth(int width);
  int renderCount() const { return renderCount_; }

  // What a click on the link does, with the modifiers held.
  void activateLink(const QUrl& link, Qt::KeyboardModifiers modifiers);

  // The link at a viewport point or up to three characters beside it.
  std::optional<Url> linkNear(const QPoint& viewportPoint) const;
  // The menu a right-click at a viewport point shows: the two link entries near a link, else the
  // standard one. The caller owns it.
  QMenu* createContextMenuAt(const QPoint& viewportPoint);

  // Nothing, for every resource: the answer's page never loads an image or a file.
  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void render();
  void styleDocument();
  void applyCitationLinks();
  void relayout();

  MarkdownLinkPolicy policy_;
  CitationLinkActions actions_;
  std::string markdown_;
  std::vector<ChatCitation> citations_;
  int maximumTextWidth_ = 400;
  int renderCount_ = 0;
  std::optional<Qt::KeyboardModifiers> clickModifiers_;
  bool swallowRelease_ = false;
};

}  // namespace quorvel
