#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Crypto.h"

namespace quorvel::platform {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write " + name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  const auto token = randomBytes(6);
  // A random suffix: two writers of the same target never share a temporary file.
  const std::filesystem::path temporary =
      folder / (target.filename().string() + ".tmp-" + hexLower(token.data(), token.size()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) throwErrno(errno, "open " + temporary.string());
  try {
    writeAll(fd, bytes, temporary.string());
    if (::fsync(fd) != 0) throwErrno(errno, "fsync " + temporary.string());
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throwErrno(error, "close " + temporary.string());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throwErrno(error, "rename " + target.string());
  }
  // The rename itself is durable only once the folder's entry is on disk.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
}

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
