/*
 * Opens a regular file for writing and appends lines to it through a raw descriptor. create does
 * all the checks on the open descriptor, not on the path, so they apply to the very file that is
 * written; the object then owns the descriptor until its destructor closes it.
 */
#include "core/json/JsonLinesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvel {

std::unique_ptr<JsonLinesFile> JsonLinesFile::create(const std::filesystem::path& path) {
  // Non-blocking only while opening, so a FIFO planted at the path cannot hang the recorder.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot inspect " + path.string());
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // An emptied older file keeps its mode otherwise; failing here (not our file) changes nothing.
  if (info.st_uid == ::getuid()) ::fchmod(fd, 0600);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<JsonLinesFile>(new JsonLinesFile(path, fd));
}

JsonLinesFile::~JsonLinesFile() { ::close(fd_); }

void JsonLinesFile::appendLine(std::string_view text) {
  // Text and line feed share one buffer so that they can go out in one write.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      // An interrupted write moved nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
    }
    // A write may take only part: if 6 of 10 bytes go out, the next pass sends the remaining 4.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace quorvel
