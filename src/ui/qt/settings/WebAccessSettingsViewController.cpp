/*
 * Shows the web access settings and passes the user's actions to model_, which holds the state.
 * The controls are created hidden and connected in the constructor, then placed into cards by
 * buildContent() when the pane is first loaded. Clicks and finished edits call the model; its
 * onStateChanged callback leads to applyState(), which copies the state into the widgets. The port
 * and password texts take another path: the model reads and writes them through accessor functions
 * that capture the pane, so the destructor clears these.
 */
#include "ui/qt/settings/WebAccessSettingsViewController.h"

#include "ui/qt/MonospacedFont.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace quorvel {

namespace {

using WebPane = WebAccessSettingsModel;

QString webPaneText(const std::string& text) { return QString::fromStdString(text); }

// Keeps the family of the system's monospaced font but replaces its size and weight.
QFont webPaneMonospaced(int pixelSize) {
  QFont font = monospacedSystemFont();
  font.setPixelSize(pixelSize);
  font.setWeight(QFont::Normal);
  return font;
}

QLabel* webPaneLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Qt's default format guesses whether a text is markup. These labels receive their texts later
  // from the model, and plain format shows them literally.
  label->setTextFormat(Qt::PlainText);
  label->setFont(SettingsCardMetrics::font(11));
  SettingsCardMetrics::makeSecondary(label);
  return label;
}

QPushButton* webPaneButton(std::string_view title, QWidget* parent) {
  auto* button = new QPushButton(settingsText(title), parent);
  button->setFont(SettingsCardMetrics::font(11));
  return button;
}

// A horizontal row of the widgets with a trailing spacer, centred vertically.
QWidget* webPaneButtonRow(std::initializer_list<QWidget*> widgets, int spacing) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* widget : widgets) {
    layout->addWidget(widget, 0, Qt::AlignVCenter);
    // Adding a widget to a layout changes its parent but does not undo an explicit hide(), which
    // the constructor has applied to every control passed here.
    widget->show();
  }
  layout->addStretch(1);
  return row;
}

// A vertical pair of labels, each as wide as the column.
QWidget* webPaneLabelColumn(QLabel* first, QLabel* second) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(first);
  layout->addWidget(second);
  first->show();
  second->show();
  return column;
}

// Lines cut in their middle when the label is narrower than they are, at most four of them: a long
// path keeps its start and its file name in view. text() stays whole, for selection and copying.
class MiddleElidedLinesLabel final : public QLabel {
 public:
  static constexpr int kMaximumLines = 4;

  explicit MiddleElidedLinesLabel(QWidget* parent) : QLabel(parent) {
    setMinimumWidth(0);
    // The ignored horizontal policy and the zero width in minimumSizeHint() let the label become
    // narrower than its text. Otherwise a long path would widen the column instead of being cut.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override {
    const QStringList shown = lines();
    int width = 0;
    for (const QString& line : shown) width = std::max(width, fontMetrics().horizontalAdvance(line));
    // At least one line high, even without text. Six lines at a line spacing of 14 give 56,
    // because lines() returns only the first four.
    return QSize(width, std::max<qsizetype>(1, shown.size()) * fontMetrics().lineSpacing());
  }
  QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

 protected:
  // Replaces QLabel's own drawing. Each line is cut to the width at the time of painting, so a
  // resized label cuts afresh, and a line that fits is drawn unchanged.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    int y = area.top();
    for (const QString& line : lines()) {
      const QRect row(area.left(), y, area.width(), fontMetrics().lineSpacing());
      painter.drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
                       fontMetrics().elidedText(line, Qt::ElideMiddle, area.width()));
      y += fontMetrics().lineSpacing();
    }
  }

 private:
  // Used for both measuring and painting, so the height asked for matches the lines drawn.
  QStringList lines() const { return text().split('\n').mid(0, kMaximumLines); }
};

}  // namespace

// All controls exist from construction on, so applyState() can run before the pane has ever been
// loaded. Until buildContent() places them, the pane is their parent and owns them.
WebAccessSettingsViewController::WebAccessSettingsViewController(const SettingsPaneServices& services,
                                                                 QWidget* parent)
    : SettingsPaneViewController(parent),
      model_(services),
      enabledCheckbox_(new QCheckBox(settingsText(WebPane::kEnabledTitle), this)),
      portField_(new QLineEdit(this)),
      remoteAccessCheckbox_(new QCheckBox(settingsText(WebPane::kRemoteAccessTitle), this)),
      passwordField_(new QLineEdit(this)),
      savePasswordButton_(webPaneButton(WebPane::kSavePasswordTitle, this)),
      passwordStatusLabel_(webPaneLabel(this)),
      statusLabel_(webPaneLabel(this)),
      urlsLabel_(webPaneLabel(this)),
      shortcutTokenStatusLabel_(webPaneLabel(this)),
      installShortcutButton_(webPaneButton(WebPane::kInstallShortcutTitle, this)),
      revokeShortcutTokenButton_(webPaneButton(WebPane::kRevokeShortcutTitle, this)),
      openShortcutSetupGuideButton_(webPaneButton(WebPane::kOpenShortcutGuideTitle, this)),
      mcpStatusLabel_(webPaneLabel(this)),
      mcpPathsLabel_(new MiddleElidedLinesLabel(this)),
      mcpConfigTextView_(new QPlainTextEdit(this)),
      openButton_(webPaneButton(WebPane::kOpenWebUITitle, this)),
      copyTailscaleURLButton_(webPaneButton(WebPane::kCopyTailscaleURLTitle, this)),
      copyMCPConfigButton_(webPaneButton(WebPane::kCopyMCPConfigTitle, this)) {
  setWindowTitle(settingsText(WebPane::kTitle));
  // Without this, controls not yet in a layout would appear with the pane, on top of each other at
  // its corner. A control added to this list has to be shown again when it is placed.
  for (QWidget* control : std::initializer_list<QWidget*>{
           enabledCheckbox_, portField_, remoteAccessCheckbox_, passwordField_, savePasswordButton_,
           passwordStatusLabel_, statusLabel_, urlsLabel_, shortcutTokenStatusLabel_, installShortcutButton_,
           revokeShortcutTokenButton_, openShortcutSetupGuideButton_, mcpStatusLabel_, mcpPathsLabel_,
           mcpConfigTextView_, openButton_, copyTailscaleURLButton_, copyMCPConfigButton_}) {
    // Placed when the content is built.
    control->hide();
  }

  portField_->setFont(webPaneMonospaced(12));
  portField_->setPlaceholderText(QString::number(WebServerConfig::kDefaultPort));
  portField_->setFixedWidth(kPortFieldWidth);
  passwordField_->setEchoMode(QLineEdit::Password);
  passwordField_->setPlaceholderText(settingsText(WebPane::kPasswordPlaceholder));
  passwordField_->setFixedWidth(kPasswordFieldWidth);
  statusLabel_->setFont(webPaneMonospaced(11));
  urlsLabel_->setFont(webPaneMonospaced(11));
  mcpPathsLabel_->setTextFormat(Qt::PlainText);
  mcpPathsLabel_->setFont(webPaneMonospaced(11));
  SettingsCardMetrics::makeSecondary(mcpPathsLabel_);
  mcpPathsLabel_->setMaximumWidth(SettingsCardMetrics::kNestedLabelWrapWidth);
  for (QLabel* label :
       {passwordStatusLabel_, shortcutTokenStatusLabel_, statusLabel_, urlsLabel_, mcpStatusLabel_}) {
    configureNestedWrappingLabel(label);
  }
  // The addresses can be selected and copied by hand too.
  urlsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  copyTailscaleURLButton_->setEnabled(false);
  configureMCPConfigPreview();

  // The model fetches the text when it wants it, so nothing has to be sent on each keystroke.
  // Writing back through setText() does not emit editingFinished, so it cannot trigger another
  // commitPort().
  model_.portField.text = [this] { return portField_->text().toStdString(); };
  model_.portField.setText = [this](const std::string& text) { portField_->setText(webPaneText(text)); };
  model_.passwordField.text = [this] { return passwordField_->text().toStdString(); };
  model_.passwordField.setText = [this](const std::string& text) {
    passwordField_->setText(webPaneText(text));
  };
  model_.onStateChanged = [this] { applyState(); };

  // clicked, not toggled: only the user's changes write the settings.
  connect(enabledCheckbox_, &QCheckBox::clicked, this, [this](bool on) { model_.toggleEnabled(on); });
  connect(remoteAccessCheckbox_, &QCheckBox::clicked, this,
          [this](bool on) { model_.toggleRemoteAccess(on); });
  // Return, Tab and the field losing focus all end its editing.
  connect(portField_, &QLineEdit::editingFinished, this, [this] { model_.commitPort(); });
  // Unlike the port, the password is not handed over when editing ends; it takes a click on this
  // button.
  connect(savePasswordButton_, &QPushButton::clicked, this, [this] { model_.savePassword(); });
  connect(openButton_, &QPushButton::clicked, this, [this] { model_.openWebUI(); });
  connect(copyTailscaleURLButton_, &QPushButton::clicked, this, [this] { model_.copyTailscaleURL(); });
  connect(installShortcutButton_, &QPushButton::clicked, this, [this] { model_.installShortcut(); });
  connect(revokeShortcutTokenButton_, &QPushButton::clicked, this, [this] { model_.revokeShortcutToken(); });
  connect(openShortcutSetupGuideButton_, &QPushButton::clicked, this,
          [this] { model_.openShortcutSetupGuide(); });
  connect(copyMCPConfigButton_, &QPushButton::clicked, this, [this] { model_.copyMCPConfig(); });
  // Gives the controls the model's initial state; buildContent() applies it again after
  // viewDidLoad().
  applyState();
}

WebAccessSettingsViewController::~WebAccessSettingsViewController() {
  // These functions all capture this. The destructor body runs before model_ is destroyed, and the
  // child widgets go later still with the QWidget base, so the model is left with no way to reach
  // a pane that is partly gone.
  model_.onStateChanged = nullptr;
  model_.portField = {};
  model_.passwordField = {};
}

void WebAccessSettingsViewController::configureMCPConfigPreview() {
  mcpConfigTextView_->setReadOnly(true);
  // Has to follow setReadOnly(), which sets interaction flags of its own and would drop selection
  // by keyboard.
  mcpConfigTextView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mcpConfigTextView_->setFont(webPaneMonospaced(11));
  // Lines wrap at the widget's width, so no text lies out of reach with the horizontal scroll bar
  // off. The fixed height below makes longer text scroll inside the box instead of stretching the
  // pane.
  mcpConfigTextView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mcpConfigTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mcpConfigTextView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mcpConfigTextView_->setFrameShape(QFrame::StyledPanel);
  mcpConfigTextView_->document()->setDocumentMargin(8);
  mcpConfigTextView_->setFixedHeight(kMCPConfigHeight);
  mcpConfigTextView_->setBackgroundRole(QPalette::Base);
}

QWidget* WebAccessSettingsViewController::wrapCheckbox(QCheckBox* checkbox, const QString& subtitle) {
  auto* stack = new QWidget;
  auto* layout = new QVBoxLayout(stack);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(checkbox, 0, Qt::AlignLeading);
  checkbox->show();
  QLabel* caption = makeCaption(subtitle);
  // The caption sits in a plain column rather than directly in contentStack_, so it needs the
  // width limit for nested labels.
  configureNestedWrappingLabel(caption);
  layout->addWidget(caption);
  return stack;
}

// Runs once, from loadViewIfNeeded(), when contentStack() already exists. It moves the
// constructor's controls into cards, so none of them may be placed twice.
void WebAccessSettingsViewController::buildContent() {
  SettingsStackView* stack = contentStack();
  QLabel* title = makeTitleLabel(settingsText(WebPane::kTitle));
  stack->addArrangedSubview(title, false);
  // Brings the caption closer to the title than the stack's default gap would.
  stack->setCustomSpacing(8, title);
  QLabel* caption = makeCaption(settingsText(WebPane::kCaption));
  stack->addArrangedSubview(caption, true);
  stack->setCustomSpacing(kGroupSpacing, caption);

  // The port field goes straight into a card row, not through a helper here that shows what it
  // places, so the constructor's hide() is undone by hand.
  portField_->show();
  addGroup(settingsText(WebPane::kServerGroupHeader), {},
           new SettingsCardView({
               SettingsCardRow::withContent(
                   wrapCheckbox(enabledCheckbox_, settingsText(WebPane::kEnabledSubtitle))),
               new SettingsCardRow(settingsText(WebPane::kPortRowTitle), std::nullopt, {portField_}),
           }),
           {makeCaption(settingsText(WebPane::kPortCaption))});

  passwordStatusLabel_->show();
  // Two views below the card give gaps of 6 after the header, the card and the status label, then
  // 18 after the caption.
  addGroup(settingsText(WebPane::kPasswordGroupHeader), {},
           new SettingsCardView(
               {SettingsCardRow::withContent(webPaneButtonRow({passwordField_, savePasswordButton_}, 10))}),
           {passwordStatusLabel_, makeCaption(settingsText(WebPane::kPasswordCaption))});

  addGroup(settingsText(WebPane::kRemoteGroupHeader), {},
           new SettingsCardView({SettingsCardRow::withContent(
               wrapCheckbox(remoteAccessCheckbox_, settingsText(WebPane::kRemoteAccessSubtitle)))}),
           {});

  shortcutTokenStatusLabel_->show();
  addGroup(settingsText(WebPane::kShortcutGroupHeader),
           {makeCaption(settingsText(WebPane::kShortcutCaptionAbove))},
           new SettingsCardView({SettingsCardRow::withContent(webPaneButtonRow(
               {installShortcutButton_, revokeShortcutTokenButton_, openShortcutSetupGuideButton_}, 8))}),
           {shortcutTokenStatusLabel_, makeCaption(settingsText(WebPane::kShortcutCaptionBelow))});

  addGroup(settingsText(WebPane::kStatusGroupHeader), {},
           new SettingsCardView({
               SettingsCardRow::withContent(webPaneLabelColumn(statusLabel_, urlsLabel_)),
               SettingsCardRow::withContent(webPaneButtonRow({openButton_, copyTailscaleURLButton_}, 8)),
           }),
           {});

  mcpConfigTextView_->show();
  addGroup(settingsText(WebPane::kMCPGroupHeader), {makeCaption(settingsText(WebPane::kMCPCaptionAbove))},
           new SettingsCardView({
               SettingsCardRow::withContent(webPaneLabelColumn(mcpStatusLabel_, mcpPathsLabel_)),
               SettingsCardRow::withContent(mcpConfigTextView_),
               SettingsCardRow::withContent(webPaneButtonRow({copyMCPConfigButton_}, 8)),
           }),
           {makeCaption(settingsText(WebPane::kMCPCaptionBelow))});

  // The stack makes a gap only between two views. This empty one gives the last caption a
  // successor, so the 18 after its group takes effect.
  stack->addArrangedSubview(new QWidget, true);
  model_.viewDidLoad();
  // Brings the widgets in line with the state even if viewDidLoad() did not call onStateChanged.
  applyState();
}

void WebAccessSettingsViewController::showEvent(QShowEvent* event) {
  // The base class comes first because it builds the content on the first show, which puts the
  // model's viewDidLoad() ahead of viewWillAppear(). Later shows run only viewWillAppear().
  SettingsPaneViewController::showEvent(event);
  model_.viewWillAppear();
}

// Copies the whole state each time, so it can be called repeatedly and needs no record of what
// changed. The port and password texts are not written here, which leaves a half-typed entry
// alone.
void WebAccessSettingsViewController::applyState() {
  const WebPane::State& state = model_.state();
  // setChecked() emits toggled but not clicked, so applying the state does not call back into the
  // model as if the user had clicked.
  enabledCheckbox_->setChecked(state.enabledOn);
  remoteAccessCheckbox_->setChecked(state.remoteAccessOn);
  for (QWidget* control :
       std::initializer_list<QWidget*>{enabledCheckbox_, remoteAccessCheckbox_, portField_, passwordField_}) {
    control->setEnabled(state.controlsEnabled);
  }
  savePasswordButton_->setEnabled(state.savePasswordEnabled);
  passwordStatusLabel_->setText(webPaneText(state.passwordStatus));
  statusLabel_->setText(webPaneText(state.statusText));
  urlsLabel_->setText(webPaneText(state.urlsText));
  openButton_->setEnabled(state.openEnabled);
  copyTailscaleURLButton_->setEnabled(state.copyTailscaleURLEnabled);
  shortcutTokenStatusLabel_->setText(webPaneText(state.shortcutTokenStatus));
  installShortcutButton_->setEnabled(state.installShortcutEnabled);
  revokeShortcutTokenButton_->setEnabled(state.revokeShortcutEnabled);
  openShortcutSetupGuideButton_->setEnabled(state.openShortcutGuideEnabled);

  mcpStatusLabel_->setText(webPaneText(state.mcpStatusText));
  if (state.mcpStatusTone == WebPane::Tone::orange) {
    // The warning colour is stored under WindowText, so the label must draw with that role for it
    // to show.
    mcpStatusLabel_->setForegroundRole(QPalette::WindowText);
    QPalette palette = mcpStatusLabel_->palette();
    palette.setColor(QPalette::WindowText, kWarningColor);
    mcpStatusLabel_->setPalette(palette);
  } else {
    // An empty palette drops the label's own colours, including an earlier warning colour, and
    // lets it inherit again. It comes before makeSecondary() so that it cannot undo what that call
    // sets.
    mcpStatusLabel_->setPalette(QPalette());
    SettingsCardMetrics::makeSecondary(mcpStatusLabel_);
  }
  mcpPathsLabel_->setText(webPaneText(state.mcpPathsText));
  // The whole paths, which the label may show cut.
  mcpPathsLabel_->setToolTip(plainTextToolTip(mcpPathsLabel_->text()));
  // setPlainText() resets the selection and the scroll position. Comparing first keeps both when a
  // state change leaves the configuration text as it was.
  if (mcpConfigTextView_->toPlainText().toStdString() != state.mcpConfigText)
    mcpConfigTextView_->setPlainText(webPaneText(state.mcpConfigText));
  copyMCPConfigButton_->setEnabled(state.copyMCPConfigEnabled);
}

}  // namespace quorvel
