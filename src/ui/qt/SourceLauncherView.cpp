#include "ui/qt/SourceLauncherView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

namespace {

struct TileText {
  const char* title;
  const char* caption;
};

TileText tileText(SourceLaunchAction action) {
  switch (action) {
    case SourceLaunchAction::folder:
      return {"Folder", "Index documents, PDFs, images, and HTML files."};
    case SourceLaunchAction::obsidian:
      return {"Obsidian", "Connect a Markdown vault as a source."};
    case SourceLaunchAction::mail:
      return {"Mail", "Import selected Apple Mail accounts."};
    case SourceLaunchAction::feedbin:
      return {"Feedbin", "Sync starred Feedbin RSS articles."};
    case SourceLaunchAction::safari:
      return {"Safari", "Enable the bundled Safari clipper."};
    case SourceLaunchAction::chrome:
      return {"Chrome", "Install or refresh Chromium browser setup."};
  }
  return {"", ""};
}

constexpr int kTileSize = 88;

}  // namespace

SourceLauncherView::SourceLauncherView(const std::string& title, const std::string& subtitle,
                                       ContentAlignment alignment, QWidget* parent)
    : QWidget(parent) {
  const bool centred = alignment == ContentAlignment::centered;
  const Qt::Alignment textAlignment = centred ? Qt::AlignHCenter : Qt::AlignLeft;

  title_ = new QLabel(QString::fromStdString(title), this);
  QFont titleFont = title_->font();
  titleFont.setPointSize(14);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(textAlignment);

  subtitle_ = new QLabel(QString::fromStdString(subtitle), this);
  QFont subtitleFont = subtitle_->font();
  subtitleFont.setPointSize(11);
  subtitle_->setFont(subtitleFont);
  subtitle_->setWordWrap(true);
  subtitle_->setAlignment(textAlignment);
  subtitle_->setForegroundRole(QPalette::PlaceholderText);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->setAlignment(centred ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
  for (SourceLaunchAction action : kAllSourceLaunchActions) {
    const TileText text = tileText(action);
    auto* tile = new QToolButton(this);
    tile->setObjectName(
        QStringLiteral("ui.source_launcher.") +
        QString::fromUtf8(rawValue(action).data(), static_cast<int>(rawValue(action).size())));
    tile->setText(QString::fromUtf8(text.title));
    tile->setToolTip(QString::fromUtf8(text.caption));
    tile->setAccessibleName(QString::fromUtf8(text.title));
    tile->setFixedSize(kTileSize, kTileSize);
    tile->setEnabled(launchersEnabled_);
    connect(tile, &QToolButton::clicked, this, [this, action] { tileSelected(action); });
    tiles_.push_back(tile);
    row->addWidget(tile);
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  auto* header = new QVBoxLayout();
  header->setSpacing(3);
  header->addWidget(title_);
  header->addWidget(subtitle_);
  outer->addLayout(header);
  outer->addLayout(row);
}

void SourceLauncherView::setLaunchersEnabled(bool enabled) {
  launchersEnabled_ = enabled;
  for (QToolButton* tile : tiles_) tile->setEnabled(enabled);
}

void SourceLauncherView::tileSelected(SourceLaunchAction action) {
  if (onSelectAction) onSelectAction(action);
}

}  // namespace quorvel
