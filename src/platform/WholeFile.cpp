#include "platform/WholeFile.h"

#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvel::platform {

namespace {

// Opens the regular file and hands every chunk read to the sink; the errno of the call that failed
// (with what it was doing) or 0.
template <class Sink>
int readRegularFile(const std::filesystem::path& file, const FileReadFunction& read, Sink&& sink,
                    std::string& failedCall) {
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
  }
  char buffer[64 * 1024];
  while (error == 0) {
    const ssize_t count = read ? read(fd, buffer, sizeof buffer) : ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (count == 0) break;
    sink(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (error != 0) failedCall = "read ";
  return error;
}

}  // namespace

std::string readWholeFile(const std::filesystem::path& file, const FileReadFunction& read) {
  std::string text;
  std::string failedCall;
  const int error = readRegularFile(
      file, read, [&text](const char* bytes, std::size_t count) { text.append(bytes, count); }, failedCall);
  if (error != 0) throwErrno(error, failedCall + file.string());
  return text;
}

std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file) {
  try {
    return readWholeFile(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::error_code readThroughFile(const std::filesystem::path& file, const FileReadFunction& read) {
  std::string failedCall;
  const int error = readRegularFile(
      file, read, [](const char*, std::size_t) {}, failedCall);
  return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

}  // namespace quorvel::platform
