#include "platform/WholeFile.h"

#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvel::platform {

std::string readWholeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "open " + file.string());
  struct stat info {};
  int statusError = 0;
  if (::fstat(fd, &info) != 0) {
    statusError = errno;
  } else if (!S_ISREG(info.st_mode)) {
    statusError = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  if (statusError != 0) {
    ::close(fd);
    throwErrno(statusError, "read " + file.string());
  }
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throwErrno(error, "read " + file.string());
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file) {
  try {
    return readWholeFile(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::platform
