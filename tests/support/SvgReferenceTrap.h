// A trap for an image reader that follows what an image names: a folder out of the reader's reach
// holding a FIFO and a blue PNG, and an SVG that names both (as images and as a style sheet) beside
// a red square of its own. A thread keeps the FIFO's other end waiting to open, so a reader that
// opens it is let go at once (reading nothing) instead of holding the test, and is counted; the
// PNG's opens are seen through inotify. The SVG draws 16 by 8 pixels: red on the left, and on the
// right blue only if the PNG was drawn.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <QImage>

#include "platform/AtomicFile.h"
#include "support/EncodedImages.h"
#include "support/FileOpenWatch.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

class SvgReferenceTrap {
 public:
  SvgReferenceTrap() {
    platform::writeFileAtomically(outsidePng(), encodedImage(8, 8, Qt::blue));
    created_ = ::mkfifo(fifo().c_str(), 0600) == 0;
    watch_ = std::make_unique<FileOpenWatch>(folder_.path());
    guard_ = std::thread([this] {
      for (;;) {
        // Blocks until a reader opens the other end, then lets it read nothing.
        const int end = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
        if (stopping_.load()) {
          if (end >= 0) ::close(end);
          return;
        }
        if (end < 0) {
          if (errno == EINTR) continue;
          return;
        }
        fifoOpens_.fetch_add(1);
        ::close(end);
      }
    });
  }
  ~SvgReferenceTrap() { stop(); }
  SvgReferenceTrap(const SvgReferenceTrap&) = delete;
  SvgReferenceTrap& operator=(const SvgReferenceTrap&) = delete;

  bool ready() const { return created_ && watch_->watching(); }
  std::filesystem::path fifo() const { return folder_ / "pipe.png"; }
  std::filesystem::path outsidePng() const { return folder_ / "outside.png"; }

  std::string svg() const {
    return "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/css\" href=\"" + fifo().string() +
           "\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
           "width=\"16\" height=\"8\"><rect width=\"8\" height=\"8\" fill=\"#ff0000\"/>"
           "<image x=\"8\" width=\"8\" height=\"8\" xlink:href=\"" +
           outsidePng().string() + "\"/><image x=\"8\" width=\"8\" height=\"8\" xlink:href=\"" +
           fifo().string() + "\"/><image x=\"8\" width=\"8\" height=\"8\" href=\"file://" +
           outsidePng().string() + "\"/></svg>\n";
  }

  // Whether anything opened the FIFO or the PNG. Ends the FIFO's watch: ask once every reading
  // under test has ended.
  bool anythingOpened() {
    stop();
    return fifoOpens_.load() > 0 || watch_->opened(outsidePng().filename().string());
  }

  // The drawing is the SVG's own square alone: red on the left, nothing on the right.
  static bool showsOnlyItsOwnSquare(const QImage& image) {
    if (image.size() != QSize(16, 8)) return false;
    return image.pixelColor(3, 3) == QColor(Qt::red) && image.pixelColor(12, 3).alpha() == 0;
  }

 private:
  void stop() {
    if (!guard_.joinable()) return;
    stopping_.store(true);
    // Opening the reading end lets the guard's open return.
    const int reader = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    guard_.join();
    if (reader >= 0) ::close(reader);
  }

  TempDir folder_;
  bool created_ = false;
  std::unique_ptr<FileOpenWatch> watch_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> fifoOpens_{0};
  std::thread guard_;
};

}  // namespace quorvel::testing_support
