// Text from data (titles, names, paths, tags, summaries, messages from outside) shown as it is
// written. Qt takes any string that looks like markup for rich text: it would draw the tags, and
// read the files its images name, on the window's thread, as it lays the text out. Every label and
// tool tip that shows such text goes through these.
#pragma once

#include <QLabel>
#include <QString>

#include <string_view>
#include <type_traits>

namespace quorvel {

// A tool tip that shows the text as written, its line breaks kept: escaped inside "<qt>", as a tool
// tip has no plain-text form of its own. Empty for an empty text, so no tip shows.
QString plainTextToolTip(const QString& text);
QString plainTextToolTip(std::string_view text);
inline QString plainTextToolTip(const char* text) { return plainTextToolTip(std::string_view(text)); }

// The label, made to draw its text as plain text whatever it is given later; returned for use where
// it is made.
template <class Label>
Label* plainTextLabel(Label* label) {
  static_assert(std::is_base_of_v<QLabel, Label>);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace quorvel
