// What the onboarding pages share in their looks: the status colours, label fonts and the centred
// column each page puts its content in.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <string_view>

#include "ui/onboarding/OnboardingServices.h"

class QBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace quorvel::OnboardingPageStyle {

// Green, red, or the palette's text at half strength for the secondary colour.
QColor toneColor(OnboardingTone tone, const QPalette& palette);
// Shows the text in its tone's colour.
void applyStatus(QLabel& label, const OnboardingStatusText& status);
void applyTone(QLabel& label, OnboardingTone tone);

QString qtText(std::string_view text);
// A label in the system font of this size, semibold or not, wrapping and selectable by nothing.
QLabel* makeLabel(std::string_view text, int pointSize, bool semibold, bool wraps, QWidget* parent);

// A column centred in page: at least sideMargin from its sides, at most maxWidth wide (0: no
// limit); verticalMargin from top and bottom at least, centred otherwise. Gives the column's layout.
QVBoxLayout* makeCenteredColumn(QWidget& page, int spacing, int sideMargin, int maxWidth,
                                int verticalMargin = 0);

}  // namespace quorvel::OnboardingPageStyle
