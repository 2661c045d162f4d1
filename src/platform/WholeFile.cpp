#include "platform/WholeFile.h"

#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace quorvel::platform {

namespace {

// Opens the regular file and hands every chunk read to the sink, up to limit bytes in all; the
// errno of the call that failed (with what it was doing) or 0. The sink hears the file's size first.
template <class Sink>
int readRegularFile(const std::filesystem::path& file, const FileReadFunction& read, Sink&& sink,
                    std::string& failedCall, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failedCall = "open ";
    return errno;
  }
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else {
    sink.size(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  }
  char buffer[64 * 1024];
  std::size_t total = 0;
  while (error == 0 && total < limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit - total);
    const ssize_t count = read ? read(fd, buffer, wanted) : ::read(fd, buffer, wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
    sink.bytes(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (error != 0) failedCall = "read ";
  return error;
}

// Keeps what is read, its room taken once for the size the file has (at most limit bytes), so a
// large file is not copied at every doubling of a growing string.
struct KeptBytes {
  std::string& text;
  std::size_t limit;
  void size(std::size_t fileSize) { text.reserve(std::min(fileSize, limit)); }
  void bytes(const char* data, std::size_t count) { text.append(data, count); }
};

// Reads nothing into memory.
struct DroppedBytes {
  void size(std::size_t) {}
  void bytes(const char*, std::size_t) {}
};

// Writes what is read to a descriptor; the first write's failure stops taking bytes and is kept.
struct WrittenBytes {
  int fd;
  int error = 0;
  void size(std::size_t) {}
  void bytes(const char* data, std::size_t count) {
    while (error == 0 && count > 0) {
      const ssize_t written = ::write(fd, data, count);
      if (written < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      data += written;
      count -= static_cast<std::size_t>(written);
    }
  }
};

}  // namespace

std::string readWholeFile(const std::filesystem::path& file, const FileReadFunction& read) {
  std::string text;
  std::string failedCall;
  const int error =
      readRegularFile(file, read, KeptBytes{text, std::numeric_limits<std::size_t>::max()}, failedCall);
  if (error != 0) throwErrno(error, failedCall + file.string());
  return text;
}

FileHead readFileHead(const std::filesystem::path& file, std::size_t maxBytes, const FileReadFunction& read) {
  FileHead prefix;
  std::string failedCall;
  // One byte more than kept tells whether the file goes on.
  const std::size_t limit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  const int error = readRegularFile(file, read, KeptBytes{prefix.bytes, limit}, failedCall, limit);
  if (error != 0) throwErrno(error, failedCall + file.string());
  if (prefix.bytes.size() > maxBytes) {
    prefix.bytes.resize(maxBytes);
    prefix.truncated = true;
  }
  return prefix;
}

std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file) {
  try {
    return readWholeFile(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void copyWholeFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   const FileReadFunction& read) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno(errno, "open " + to.string());
  WrittenBytes sink{fd};
  std::string failedCall;
  const int readError = readRegularFile(from, read, sink, failedCall);
  int error = readError != 0 ? readError : sink.error;
  std::string what = readError != 0 ? failedCall + from.string() : "write " + to.string();
  // A full disk may be told only when the written pages reach it.
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
    what = "flush " + to.string();
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    what = "close " + to.string();
  }
  if (error != 0) throwErrno(error, what);
}

bool isDiskFull(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  return error.value() == ENOSPC || error.value() == EDQUOT;
}

std::error_code readThroughFile(const std::filesystem::path& file, const FileReadFunction& read) {
  std::string failedCall;
  const int error = readRegularFile(file, read, DroppedBytes{}, failedCall);
  return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

}  // namespace quorvel::platform
