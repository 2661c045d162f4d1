// The picture a rich-text page shows for an image that is not there (not arrived yet, refused,
// unreadable, or of a kind the view does not load): Qt's own sign of a missing image. The views
// hand it to their pages instead of an empty image, on which Qt would read the image's name as a
// file path of its own (relative to the working folder, trying one suffix after another) on the
// window's thread. Main queue.
#pragma once

#include <QImage>

namespace quorvel {

const QImage& missingImagePicture();

}  // namespace quorvel
