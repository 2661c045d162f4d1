// The icons the program's buttons show, by freedesktop icon name: the desktop theme's icon when the
// theme has one, else the program's own drawing of that name (resources/Icons, compiled in), drawn
// sharp at any size in the palette's text colour, so no button is drawn empty on a desktop without
// an icon theme. Also the program's own picture (resources/quorvel.svg) for the onboarding's
// welcome and the windows' icon. Main thread only.
#pragma once

#include <QIcon>
#include <QPixmap>

#include <string_view>

namespace quorvel {

// The theme's icon of the name, else the bundled drawing; a null icon only for a name the program
// has no drawing of.
QIcon bundledThemeIcon(std::string_view themeName);
// The bundled drawing alone, whatever the theme holds; null for a name the program has no drawing
// of.
QIcon bundledIcon(std::string_view themeName);
// The program's picture drawn at side × side device-independent pixels for the given pixel ratio.
QPixmap programPicture(int side, qreal devicePixelRatio);
// The program's picture as the icon of its windows, at the sizes window managers and task bars ask
// for, so none of them has to scale the one it takes.
QIcon programIcon();

}  // namespace quorvel
