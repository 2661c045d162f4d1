// The text a menu entry shows for a title: every "&" doubled, so it is shown as one instead of
// marking the next letter as the entry's mnemonic and vanishing. Every menu built from a title
// that a model or the user gave ("Regenerate Title, Tags & Summary", a Set's name) goes through it.
#pragma once

#include <QString>

#include <string_view>

namespace quorvel {

QString menuTitleFromData(const QString& title);
QString menuTitleFromData(std::string_view title);

}  // namespace quorvel
