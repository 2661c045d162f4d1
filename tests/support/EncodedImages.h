// A picture of one colour encoded as a format's file bytes, for the tests of the image readers.
#pragma once

#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace quorvel::testing_support {

// The bytes, empty when Qt cannot write the format.
inline std::string encodedImage(int width, int height, const QColor& color, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format)) return {};
  return bytes.toStdString();
}

}  // namespace quorvel::testing_support
