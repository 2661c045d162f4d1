// The building blocks of every settings screen (the settings panes, the Sources pane, onboarding):
// the rounded card of rows with hairlines between them, its rows, the card colour, and the tinted
// container of the AI pane's scopes. One point is one device-independent pixel. A palette is dark
// when its window colour is darker than its text colour; every view here repaints from the
// palette it has, so they follow a palette change at once. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <optional>
#include <string_view>
#include <vector>

class QLabel;

namespace quorvel {

class SettingsStackView;

// The panes' fixed texts (UTF-8) as Qt text.
inline QString settingsText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace SettingsCardMetrics {
inline constexpr int kRowMinHeight = 46;
inline constexpr int kRowVerticalPadding = 11;
inline constexpr int kRowHorizontalInset = 15;
inline constexpr int kSeparatorInset = 15;
inline constexpr int kCornerRadius = 10;
inline constexpr int kNestedLabelWrapWidth = 640;

bool isDark(const QPalette& palette);
// sRGB 44, 44, 46 in a dark palette, white otherwise.
QColor cardBackground(const QPalette& palette);
// Hairlines and card borders: the text colour at one tenth.
QColor separatorColor(const QPalette& palette);
// The application font at the size in device-independent pixels.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// Grey text that follows the palette.
void makeSecondary(QLabel* label);
// Word wrapping without a line limit, at most kNestedLabelWrapWidth wide: for labels whose width a
// stack cannot give them.
void configureWrapping(QLabel* label);
}  // namespace SettingsCardMetrics

class SettingsCardView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsCardView(const std::vector<QWidget*>& rows = {}, QWidget* parent = nullptr);

  // Replaces every row and separator by the rows given, with a separator between two rows. Earlier
  // rows not given again are deleted.
  void setRows(const std::vector<QWidget*>& rows);
  // The rows and separators, top to bottom.
  const std::vector<QWidget*>& arrangedSubviews() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  SettingsStackView* stack_;
};

// A hairline across a card, inset at its leading edge.
class SettingsCardSeparator : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsCardSeparator(QWidget* parent = nullptr);
  // The line itself, kSeparatorInset from the leading edge to the trailing edge.
  QWidget* line() const { return line_; }

 private:
  QWidget* line_;
};

class SettingsCardRow : public QWidget {
  Q_OBJECT
 public:
  // A title (13) and optional grey subtitle (11, wrapping at 640) on the leading side, the controls
  // on the trailing side.
  SettingsCardRow(const QString& title, const std::optional<QString>& subtitle,
                  const std::vector<QWidget*>& controls, int minHeight = SettingsCardMetrics::kRowMinHeight);
  // A row around any content, stretched to the row's width less the insets.
  static SettingsCardRow* withContent(QWidget* content, int minHeight = SettingsCardMetrics::kRowMinHeight,
                                      int verticalPadding = SettingsCardMetrics::kRowVerticalPadding);
  // A row around content that keeps its natural width at the leading side.
  static SettingsCardRow* withNaturalSizeContent(QWidget* content,
                                                 int minHeight = SettingsCardMetrics::kRowMinHeight);

  // What the row lays out inside its insets.
  QWidget* content() const { return content_; }

 private:
  SettingsCardRow(QWidget* content, int minHeight, int verticalPadding);
  // Content inset kRowHorizontalInset at the sides, at least verticalPadding above and below and
  // centred; the row exactly minHeight tall unless that needs more.
  void installRowConstraints(int minHeight, int verticalPadding);

  QWidget* content_ = nullptr;
};

// A rounded, faintly tinted container (the text colour at 0.045) for grouped sections.
class ScopeBackgroundView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCornerRadius = 12;
  static constexpr double kTintAlpha = 0.045;

  explicit ScopeBackgroundView(QWidget* parent = nullptr);
  QColor backgroundColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
};

}  // namespace quorvel
