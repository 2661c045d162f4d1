/*
 * Builds the two setup dialogs for adding a source, opens them window-modal on a host window and
 * returns at once with a handle. Through that handle the caller reads the fields, fills the popups
 * and ends the dialog, while the user's actions come back through the handlers passed in. The
 * dialog belongs to the host and deletes itself when finished, so a handle can outlive it: it
 * holds a QPointer, and its reads then come back empty and its writes do nothing. The buttons only
 * call their handlers; closing is left to end(), Escape or the window's close control.
 */
#include "ui/qt/sources/QtSourcePanelSheets.h"

#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QVariant>

#include <string>
#include <string_view>
#include <utility>

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/sources/SourceRowDescription.h"

namespace quorvel {

namespace {

// A missing field reads as an empty string, the same as a field left blank. The text comes out as
// UTF-8.
std::string text(const QLineEdit* field) {
  return field != nullptr ? field->text().toStdString() : std::string();
}

// Reads the entry's stored data, not its title. Nothing is returned without a current entry (index
// -1) or for an entry added without data, such as the placeholder shown while accounts load.
std::optional<std::string> selectedValue(const QComboBox* popup) {
  if (popup == nullptr || popup->currentIndex() < 0) return std::nullopt;
  const QVariant data = popup->currentData();
  if (!data.isValid() || data.isNull()) return std::nullopt;
  return data.toString().toStdString();
}

QLabel* plainLabel(std::string_view value) {
  auto* label = plainTextLabel(new QLabel(settingsText(value)));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// titles and rawValues run in parallel, and rawValues must be at least as long as titles because
// only the latter bounds the loop. With selectedIndex 2 the popup shows titles[2], and
// selectedValue() gives rawValues[2].
QComboBox* optionsPopup(const SourceRowPopupDescription& options) {
  auto* popup = new QComboBox();
  for (std::size_t i = 0; i < options.titles.size(); ++i)
    popup->addItem(settingsText(options.titles[i]), settingsText(options.rawValues[i]));
  popup->setCurrentIndex(options.selectedIndex);
  return popup;
}

// The row has no parent yet; the caller must add it to a stack, which then owns it.
QHBoxLayout* rowOf(int spacing) {
  auto* row = new QHBoxLayout();
  row->setSpacing(spacing);
  row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return row;
}

// The dialog's one stack: leading-aligned, 10 apart, 20 in from every edge.
QVBoxLayout* stackOf(QDialog& dialog, std::string_view title, int width, int height) {
  dialog.setWindowTitle(settingsText(title));
  dialog.resize(width, height);
  auto* stack = new QVBoxLayout(&dialog);
  stack->setSpacing(10);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return stack;
}

// Neither button finishes the dialog, so a submit handler can reject the input and leave the sheet
// up with its fields intact. Both handlers are moved into the connections and may be empty.
void addButtons(QtSourcePanelDialog& dialog, QVBoxLayout& stack, std::string_view submitTitle,
                std::function<void()> cancel, std::function<void()> submit) {
  dialog.cancelButton = new QPushButton(settingsText(SourcePanelTexts::kCancelButton));
  // Push buttons in a QDialog are auto-default, and one with focus takes over the Return key.
  // Switched off here, so Return still goes to the submit button while Cancel has focus.
  dialog.cancelButton->setAutoDefault(false);
  dialog.submitButton = new QPushButton(settingsText(submitTitle));
  // Return presses it.
  dialog.submitButton->setDefault(true);
  QObject::connect(dialog.cancelButton, &QPushButton::clicked, &dialog, [cancel = std::move(cancel)] {
    if (cancel) cancel();
  });
  QObject::connect(dialog.submitButton, &QPushButton::clicked, &dialog, [submit = std::move(submit)] {
    if (submit) submit();
  });
  QHBoxLayout* buttons = rowOf(12);
  buttons->addWidget(dialog.cancelButton);
  buttons->addWidget(dialog.submitButton);
  stack.addLayout(buttons);
}

// A handle that does not own the dialog: dropping it closes nothing, and once the dialog is
// deleted the reads give empty strings or no value.
class QtFeedbinSheet final : public FeedbinSetupSheet {
 public:
  explicit QtFeedbinSheet(QtSourcePanelDialog* dialog) : dialog_(dialog) {}
  std::string email() const override { return dialog_ ? text(dialog_->emailField) : std::string(); }
  std::string password() const override { return dialog_ ? text(dialog_->passwordField) : std::string(); }
  std::optional<std::string> selectedIntervalValue() const override {
    return dialog_ ? selectedValue(dialog_->intervalPopup) : std::nullopt;
  }
  void end() override {
    if (dialog_) dialog_->end();
  }

 private:
  QPointer<QtSourcePanelDialog> dialog_;
};

class QtMailSheet final : public MailSetupSheet {
 public:
  explicit QtMailSheet(QtSourcePanelDialog* dialog) : dialog_(dialog) {}
  std::string accountPath() const override {
    return dialog_ ? text(dialog_->accountPathField) : std::string();
  }
  // A path that differs from the current text fires textChanged, which hides the error label. Set
  // the path before calling showAccountPathError(), or the message disappears.
  void setAccountPath(const std::string& path) override {
    if (dialog_) dialog_->accountPathField->setText(settingsText(path));
  }
  std::string displayName() const override {
    return dialog_ ? text(dialog_->displayNameField) : std::string();
  }
  void setDisplayName(const std::string& name) override {
    if (dialog_) dialog_->displayNameField->setText(settingsText(name));
  }
  std::optional<std::string> selectedDateRangeValue() const override {
    return dialog_ ? selectedValue(dialog_->dateRangePopup) : std::nullopt;
  }
  // Replaces the whole list, the loading placeholder included, and selects the first entry. Qt
  // emits activated only for a choice by the user, so accountChanged does not run here and the
  // caller has to read the new selection itself. With no items the index stays -1.
  void setAccountItems(const std::vector<SourcePanelPopupItem>& items, bool enabled) override {
    if (!dialog_) return;
    QComboBox& popup = *dialog_->accountPopup;
    popup.clear();
    // Every account keeps its entry, also when two share a display name.
    for (const SourcePanelPopupItem& item : items)
      popup.addItem(settingsText(item.title), item.value ? QVariant(settingsText(*item.value)) : QVariant());
    if (popup.count() > 0) popup.setCurrentIndex(0);
    popup.setEnabled(enabled);
  }
  // Two kinds of nothing: no result when no entry is selected, and a result whose value is empty
  // when the entry has no data. While accounts load it gives the placeholder's title with no
  // value.
  std::optional<SourcePanelPopupItem> selectedAccountItem() const override {
    if (!dialog_ || dialog_->accountPopup->currentIndex() < 0) return std::nullopt;
    return SourcePanelPopupItem{dialog_->accountPopup->currentText().toStdString(),
                                selectedValue(dialog_->accountPopup)};
  }
  void showAccountPathError(const std::string& reason) override {
    if (!dialog_) return;
    dialog_->accountPathError->setText(settingsText(reason));
    // An empty reason clears the message and hides the label, leaving the focus where it is.
    dialog_->accountPathError->setVisible(!reason.empty());
    if (!reason.empty()) dialog_->accountPathField->setFocus();
  }
  void end() override {
    if (dialog_) dialog_->end();
  }

 private:
  QPointer<QtSourcePanelDialog> dialog_;
};

}  // namespace

// ---- The dialog ------------------------------------------------------------------------------------

QtSourcePanelDialog::QtSourcePanelDialog(std::function<void()> ended) : ended_(std::move(ended)) {
  // However it ends (Cancel, a submit, Escape, the close control), it goes.
  QObject::connect(this, &QDialog::finished, this, [this] {
    // Set before the handler runs, so an end() called from inside it does not finish the dialog
    // again. Deletion is deferred because this runs inside the dialog's own signal.
    finished_ = true;
    runEnded();
    deleteLater();
  });
}

// Covers a dialog destroyed without finishing, for instance along with its host. After a normal
// finish ended_ is already empty and this does nothing.
QtSourcePanelDialog::~QtSourcePanelDialog() { runEnded(); }

// May be called repeatedly. The result code carries no meaning here: the finished handler ignores
// it, so a successful submit ends with Rejected too.
void QtSourcePanelDialog::end() {
  if (!finished_) done(QDialog::Rejected);
}

void QtSourcePanelDialog::runEnded() {
  // Emptied before the call, so the handler runs at most once, even if it leads back here.
  if (std::function<void()> ended = std::exchange(ended_, {})) ended();
}

// ---- The sheets ----------------------------------------------------------------------------------------

QtSourcePanelSheets::QtSourcePanelSheets(std::function<QWidget*()> hostWindowProvider)
    : hostWindowProvider_(std::move(hostWindowProvider)) {}

// Without a host it returns null and runs none of the handlers, ended included, so the caller must
// check the result.
std::shared_ptr<FeedbinSetupSheet> QtSourcePanelSheets::openFeedbinSheet(FeedbinSheetHandlers handlers) {
  QWidget* host = hostWindowProvider_ ? hostWindowProvider_() : nullptr;
  if (host == nullptr) return nullptr;
  auto* dialog = new QtSourcePanelDialog(std::move(handlers.ended));
  QVBoxLayout* stack = stackOf(*dialog, SourcePanelTexts::kFeedbinWindowTitle,
                               SourcePanelTexts::kFeedbinWidth, SourcePanelTexts::kFeedbinHeight);
  QLabel* intro = plainLabel(SourcePanelTexts::kFeedbinIntro);
  intro->setWordWrap(true);
  stack->addWidget(intro);
  dialog->emailField = new QLineEdit();
  dialog->emailField->setPlaceholderText(settingsText(SourcePanelTexts::kFeedbinEmailPlaceholder));
  dialog->emailField->setMinimumWidth(400);
  stack->addWidget(dialog->emailField);
  dialog->passwordField = new QLineEdit();
  dialog->passwordField->setEchoMode(QLineEdit::Password);
  dialog->passwordField->setPlaceholderText(settingsText(SourcePanelTexts::kFeedbinPasswordPlaceholder));
  dialog->passwordField->setMinimumWidth(400);
  stack->addWidget(dialog->passwordField);
  QHBoxLayout* interval = rowOf(8);
  interval->addWidget(plainLabel(SourcePanelTexts::kRefreshIntervalLabel));
  dialog->intervalPopup = optionsPopup(refreshIntervalOptions(FeedbinRefreshInterval::hourly));
  interval->addWidget(dialog->intervalPopup);
  stack->addLayout(interval);
  addButtons(*dialog, *stack, SourcePanelTexts::kAddFeedbinButton, std::move(handlers.cancel),
             std::move(handlers.submit));

  // The flag has to be passed along: setParent() with the parent alone resets the window flags and
  // would embed the dialog in the host as a plain child. From here on the host owns it.
  dialog->setParent(host, Qt::Dialog);
  // Returns immediately, blocking input to the host window but running no nested event loop.
  dialog->open();
  dialog->emailField->setFocus();
  lastDialog_ = dialog;
  return std::make_shared<QtFeedbinSheet>(dialog);
}

std::shared_ptr<MailSetupSheet> QtSourcePanelSheets::openMailSheet(MailSheetHandlers handlers) {
  QWidget* host = hostWindowProvider_ ? hostWindowProvider_() : nullptr;
  if (host == nullptr) return nullptr;
  auto* dialog = new QtSourcePanelDialog(std::move(handlers.ended));
  // Mail's data is read as files here, with no access to grant first: the sheet has no hint row.
  QVBoxLayout* stack = stackOf(*dialog, SourcePanelTexts::kMailWindowTitle, SourcePanelTexts::kMailWidth,
                               SourcePanelTexts::kMailHeight);
  QHBoxLayout* account = rowOf(8);
  account->addWidget(plainLabel(SourcePanelTexts::kAccountLabel));
  dialog->accountPopup = new QComboBox();
  // A placeholder without data in a disabled popup, there until setAccountItems() replaces it and
  // decides whether the popup is enabled.
  dialog->accountPopup->addItem(settingsText(SourcePanelTexts::kLoadingAccounts));
  dialog->accountPopup->setEnabled(false);
  dialog->accountPopup->setMinimumWidth(260);
  // activated reports only the user's choices, including picking the current entry again, so
  // filling the list from code does not call the handler.
  QObject::connect(dialog->accountPopup, &QComboBox::activated, dialog,
                   [changed = std::move(handlers.accountChanged)](int) {
                     if (changed) changed();
                   });
  account->addWidget(dialog->accountPopup);
  stack->addLayout(account);
  stack->addWidget(plainLabel(SourcePanelTexts::kAccountPathLabel));
  dialog->accountPathField = new QLineEdit();
  dialog->accountPathField->setPlaceholderText(settingsText(SourcePanelTexts::kAccountPathPlaceholder));
  dialog->accountPathField->setMinimumWidth(320);
  stack->addWidget(dialog->accountPathField);
  dialog->accountPathError = plainTextLabel(new QLabel());
  dialog->accountPathError->setObjectName(QStringLiteral("mailAccountPathError"));
  dialog->accountPathError->setWordWrap(true);
  // The 40 is the stack's left and right margins of 20 each, so a long message wraps within the
  // content width.
  dialog->accountPathError->setMaximumWidth(SourcePanelTexts::kMailWidth - 40);
  QPalette errorPalette = dialog->accountPathError->palette();
  // The red the settings panes show a failure in.
  errorPalette.setColor(QPalette::WindowText, QColor(255, 59, 48));
  dialog->accountPathError->setPalette(errorPalette);
  // Takes no room in the layout until showAccountPathError() gives it a reason.
  dialog->accountPathError->hide();
  stack->addWidget(dialog->accountPathError);
  // A changed path is another question: its answer comes with the next submit.
  QObject::connect(dialog->accountPathField, &QLineEdit::textChanged, dialog->accountPathError,
                   &QLabel::hide);
  stack->addWidget(plainLabel(SourcePanelTexts::kDisplayNameLabel));
  dialog->displayNameField = new QLineEdit();
  dialog->displayNameField->setPlaceholderText(settingsText(SourcePanelTexts::kDisplayNamePlaceholder));
  dialog->displayNameField->setMinimumWidth(320);
  stack->addWidget(dialog->displayNameField);
  QHBoxLayout* range = rowOf(8);
  range->addWidget(plainLabel(SourcePanelTexts::kDateRangeLabel));
  dialog->dateRangePopup = optionsPopup(dateRangeOptions(MailDateRange::last30Days));
  range->addWidget(dialog->dateRangePopup);
  stack->addLayout(range);
  addButtons(*dialog, *stack, SourcePanelTexts::kAddMailButton, std::move(handlers.cancel),
             std::move(handlers.submit));

  dialog->setParent(host, Qt::Dialog);
  dialog->open();
  dialog->displayNameField->setFocus();
  lastDialog_ = dialog;
  return std::make_shared<QtMailSheet>(dialog);
}

}  // namespace quorvel
