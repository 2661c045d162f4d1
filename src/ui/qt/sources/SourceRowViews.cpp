/*
 * Builds one source row from a ready description and passes clicks on to the handlers copied into
 * it. A plain row stacks its texts beside the checkbox and buttons. Feedbin and Mail rows have two
 * lines, the second with an optional popup and the last-sync text. Their constructors turn the
 * source and its config into that description first, so the shared base constructor does all the
 * widget work. Afterwards only the last-sync text is rewritten from outside, from the time the row
 * stored when it was built.
 */
#include "ui/qt/sources/SourceRowViews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <utility>

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/WheelOnlyWithFocus.h"

namespace quorvel {

namespace {

constexpr int kInset = 2;
constexpr int kSpacing = 8;

// Returned without a parent; the constructor's addLayout gives it to the row's outer layout, which
// then owns it.
QHBoxLayout* line() {
  auto* layout = new QHBoxLayout();
  layout->setSpacing(kSpacing);
  layout->setAlignment(Qt::AlignVCenter);
  return layout;
}

// The row's notice: a path or a failure's words, which may hold anything, shown as they are.
QLabel* makeNoticeLabel(const std::string& text, QWidget* parent) {
  auto* label = plainTextLabel(new QLabel(settingsText(text), parent));
  label->setWordWrap(true);
  label->setFont(SettingsCardMetrics::font(11));
  return label;
}

}  // namespace

// The order matters: the checkbox, the texts and the Remove button are made first because both
// arrangements place them. The plain arrangement then returns early, so its popup, refresh and
// last-sync members keep their null defaults. Code reading those members has to allow for null.
SourceRowWidget::SourceRowWidget(const SourceRowDescription& description, const SourceRowHandlers& handlers,
                                 QWidget* parent)
    : QWidget(parent), kind_(description.kind), handlers_(handlers) {
  toggle_ = new QCheckBox(this);
  toggle_->setChecked(description.checked);
  toggle_->setEnabled(description.checkboxEnabled);
  // Listens to clicked rather than toggled, because clicked comes from the user and not from
  // setChecked. Setting the initial state therefore cannot report itself as a choice.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    if (handlers_.toggle) handlers_.toggle(on);
  });

  name_ = new ElidedLabel(settingsText(description.name), Qt::ElideRight, this);
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  name_->setFont(SettingsCardMetrics::font(13, QFont::Medium));
  namespace_ = new ElidedLabel(settingsText(description.sourceNamespace), Qt::ElideMiddle, this);
  namespace_->setFont(SettingsCardMetrics::font(11));
  SettingsCardMetrics::makeSecondary(namespace_);
  // The namespace gives way before the name does.

  if (description.showsRemove) {
    // Made with the row as parent but not yet placed. When the description shows no Remove,
    // remove_ stays null, and both arrangements test it before adding it.
    remove_ = new QPushButton(settingsText(description.removeTitle), this);
    remove_->setEnabled(description.removeEnabled);
    connect(remove_, &QPushButton::clicked, this, [this] {
      if (handlers_.remove) handlers_.remove();
    });
  }

  if (kind_ == SourceRowDescription::Kind::plain) {
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(name_);
    texts->addWidget(namespace_);
    if (description.notice) {
      notice_ = makeNoticeLabel(*description.notice, this);
      texts->addWidget(notice_);
    }
    // The row's own layout fills the row: one aligned within it would be laid out at the height of
    // a one-line notice, cutting a longer one at its top and bottom. The controls are centred instead.
    auto* row = new QHBoxLayout();
    row->setSpacing(kSpacing);
    row->setContentsMargins(kInset, kInset, kInset, kInset);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    // Stretch 1 hands the texts all width the controls leave over, which also gives a wrapping
    // notice room before it needs another line.
    row->addLayout(texts, 1);
    if (description.showsReauthorize) {
      reauthorize_ = new QPushButton(QStringLiteral("Reauthorize"), this);
      reauthorize_->setEnabled(description.reauthorizeEnabled);
      connect(reauthorize_, &QPushButton::clicked, this, [this] {
        if (handlers_.reauthorize) handlers_.reauthorize();
      });
      row->addWidget(reauthorize_, 0, Qt::AlignVCenter);
    }
    if (remove_ != nullptr) row->addWidget(remove_, 0, Qt::AlignVCenter);
    setLayout(row);
    return;
  }

  QHBoxLayout* top = line();
  top->addWidget(toggle_);
  top->addWidget(name_);
  top->addWidget(namespace_, 1);
  if (remove_ != nullptr) top->addWidget(remove_);

  QHBoxLayout* bottom = line();
  if (description.popup) {
    const SourceRowPopupDescription& options = *description.popup;
    auto* caption = plainTextLabel(new QLabel(settingsText(options.caption), this));
    SettingsCardMetrics::makeSecondary(caption);
    popup_ = new QComboBox(this);
    // Titles and raw values are paired by index, so rawValues needs at least as many entries as
    // titles. The title is what the user sees; the raw value travels as item data and is what
    // popupChosen reads back.
    for (std::size_t i = 0; i < options.titles.size(); ++i) {
      popup_->addItem(settingsText(options.titles[i]), settingsText(options.rawValues[i]));
    }
    // An index of -1 leaves the popup with nothing selected. Neither this call nor the filling
    // above emits activated, so building the row changes no setting.
    popup_->setCurrentIndex(options.selectedIndex);
    popup_->setEnabled(options.enabled);
    // Rows come and go after the pane guarded its controls.
    takeWheelOnlyWithFocus(popup_);
    connect(popup_, &QComboBox::activated, this, [this] { popupChosen(); });
    bottom->addWidget(caption);
    bottom->addWidget(popup_);
  }
  bottom->addStretch(1);
  // The label is made even when there is no text yet, as an empty one. retellLastSync can then
  // fill it, and its being non-null is how the pane tells the rows with a last sync from plain
  // ones.
  lastSync_ = plainTextLabel(new QLabel(settingsText(description.lastSyncText.value_or("")), this));
  lastSyncAt_ = description.lastSyncAt;
  SettingsCardMetrics::makeSecondary(lastSync_);
  bottom->addWidget(lastSync_);
  if (description.showsRefresh) {
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    refresh_->setEnabled(description.refreshEnabled);
    connect(refresh_, &QPushButton::clicked, this, [this] {
      if (handlers_.refresh) handlers_.refresh();
    });
    bottom->addWidget(refresh_);
  }

  auto* lines = new QVBoxLayout(this);
  lines->setContentsMargins(kInset, kInset, kInset, kInset);
  lines->setSpacing(6);
  lines->addLayout(top);
  lines->addLayout(bottom);
  if (description.notice) {
    notice_ = makeNoticeLabel(*description.notice, this);
    lines->addWidget(notice_);
  }
}

// Works out the text anew from the stored time, not from the text shown, so it can be repeated any
// number of times. In a plain row, which has no label, it does nothing.
void SourceRowWidget::retellLastSync(const SourceRowTimeContext& time) {
  if (lastSync_ != nullptr) lastSync_->setText(settingsText(lastSyncText(lastSyncAt_, time)));
}

// Turns the chosen item back into a typed setting. Without a current item, or with data that is
// not a string, raw is nullopt, and selectedInterval or selectedRange decides what that means. The
// row's kind picks the one handler to call; a plain row has no popup and matches neither branch.
void SourceRowWidget::popupChosen() {
  const QVariant data = popup_->currentIndex() < 0 ? QVariant() : popup_->currentData();
  const std::optional<std::string> raw = data.typeId() == QMetaType::QString
                                             ? std::optional<std::string>(data.toString().toStdString())
                                             : std::nullopt;
  if (kind_ == SourceRowDescription::Kind::feedbin) {
    if (handlers_.interval) handlers_.interval(selectedInterval(raw));
  } else if (kind_ == SourceRowDescription::Kind::mail) {
    if (handlers_.dateRange) handlers_.dateRange(selectedRange(raw));
  }
}

// Whether a reauthorize handler is set goes into the description as a plain flag, so the button
// and its callback cannot disagree. The handlers are copied by the base, not moved, as the
// description reads them in the same call.
SourceRowView::SourceRowView(const SourceStore::SourceInfo& source, bool isActive, bool isRemoving,
                             SourceRowHandlers handlers, std::optional<std::string> folderNotice,
                             QWidget* parent)
    : SourceRowWidget(describeSourceRow(source, isActive, isRemoving, static_cast<bool>(handlers.reauthorize),
                                        std::move(folderNotice)),
                      handlers, parent) {}

// The time given settles just the first last-sync text; retellLastSync replaces it later without
// building the row again.
FeedbinSourceRowView::FeedbinSourceRowView(const SourceStore::SourceInfo& source,
                                           const FeedbinSourceConfig& config, bool isActive, bool isRemoving,
                                           const SourceRowTimeContext& time, SourceRowHandlers handlers,
                                           QWidget* parent)
    : SourceRowWidget(describeFeedbinSourceRow(source, config, isActive, isRemoving, time), handlers,
                      parent) {}

MailSourceRowView::MailSourceRowView(const SourceStore::SourceInfo& source, const MailSourceConfig& config,
                                     bool isActive, bool isRemoving, const SourceRowTimeContext& time,
                                     SourceRowHandlers handlers, QWidget* parent)
    : SourceRowWidget(describeMailSourceRow(source, config, isActive, isRemoving, time), handlers, parent) {}

}  // namespace quorvel
