// The base of every settings screen: a vertically scrolling column, inset 24 from the top and the
// sides, that a pane fills once in buildContent() with a title, captions and titled groups of
// cards. Its content is built the first time the pane is loaded (shown, or asked to by
// loadViewIfNeeded()). The Sources pane and onboarding build on it too. Main thread only.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace quorvel {

class SettingsCardView;
class SettingsStackView;

class SettingsPaneViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeaderSpacing = 6;
  static constexpr int kGroupSpacing = 18;

  explicit SettingsPaneViewController(QWidget* parent = nullptr);

  // Distance of the content from the top and the sides, and least distance from the bottom.
  virtual int contentInset() const { return 24; }
  // The gap between consecutive views of contentStack unless a view sets its own.
  virtual int stackSpacing() const { return 16; }

  // Sets up the views and builds the content, once.
  void loadViewIfNeeded();
  bool isViewLoaded() const { return loaded_; }

  QScrollArea* scrollView() const { return scrollView_; }
  SettingsStackView* contentStack() const { return contentStack_; }

  static QLabel* makeTitleLabel(const QString& text);
  static QLabel* makeGroupHeader(const QString& text);
  static QLabel* makeCaption(const QString& text);
  static void configureNestedWrappingLabel(QLabel* label);
  // A borderless button in the link colour, title at the leading edge, 12 points.
  static QPushButton* makeLinkButton(const QString& title);

  // Appends a group to stack: the header (6 below it), the views above the card (6 below each),
  // the card at the stack's width, the views below it (6 between them); 18 after the group.
  // Labels wrap at the stack's width (at 640 in a nested stack); other views keep their natural
  // width.
  SettingsCardView* addGroup(SettingsStackView* stack, const std::optional<QString>& header,
                             const std::vector<QWidget*>& above, SettingsCardView* card,
                             const std::vector<QWidget*>& below);
  SettingsCardView* addGroup(const std::optional<QString>& header, const std::vector<QWidget*>& above,
                             SettingsCardView* card, const std::vector<QWidget*>& below);
  SettingsCardView* addGroup(const std::optional<QString>& header, SettingsCardView* card,
                             const std::optional<QString>& caption = std::nullopt);

 protected:
  // Adds the pane's title, captions and groups; called once.
  virtual void buildContent() {}
  void showEvent(QShowEvent* event) override;

 private:
  void appendWithLabelHandling(SettingsStackView* stack, QWidget* view);

  QScrollArea* scrollView_;
  QWidget* documentView_;
  SettingsStackView* contentStack_ = nullptr;
  bool loaded_ = false;
};

}  // namespace quorvel
