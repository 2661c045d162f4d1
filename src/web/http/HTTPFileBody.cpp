#include "web/http/HTTPFileBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

std::system_error fileBodyError(int error, const char* what) {
  return std::system_error(error, std::generic_category(), what);
}

// Up to maximum bytes from offset, fewer only at the end of the file.
std::string readFileBodyPiece(int descriptor, std::uint64_t offset, std::size_t maximum) {
  std::string piece(maximum, '\0');
  std::size_t filled = 0;
  while (filled < maximum) {
    const ssize_t count =
        ::pread(descriptor, piece.data() + filled, maximum - filled, static_cast<off_t>(offset + filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw fileBodyError(errno, "read");
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  piece.resize(filled);
  return piece;
}

}  // namespace

std::shared_ptr<const HTTPFileBody> HTTPFileBody::open(const std::filesystem::path& file) {
  // Not blocking: a pipe swapped in for the file after its check would otherwise hold the open.
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) throw fileBodyError(errno, "open");
  try {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw fileBodyError(errno, "stat");
    if (!S_ISREG(status.st_mode)) throw fileBodyError(EINVAL, "not a regular file");
    std::string first = readFileBodyPiece(descriptor, 0, kPieceBytes);
    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    const std::uint64_t size =
        first.size() < kPieceBytes ? first.size() : std::max<std::uint64_t>(stated, first.size());
    return std::shared_ptr<const HTTPFileBody>(new HTTPFileBody(descriptor, size, std::move(first)));
  } catch (...) {
    ::close(descriptor);
    throw;
  }
}

HTTPFileBody::HTTPFileBody(int descriptor, std::uint64_t size, std::string first)
    : descriptor_(descriptor), size_(size), first_(std::move(first)) {}

HTTPFileBody::~HTTPFileBody() { ::close(descriptor_); }

std::string HTTPFileBody::read(std::uint64_t offset, std::size_t maximum) const {
  if (offset >= size_) return {};
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(maximum, size_ - offset));
  if (offset + wanted <= first_.size()) return first_.substr(static_cast<std::size_t>(offset), wanted);
  return readFileBodyPiece(descriptor_, offset, wanted);
}

std::string HTTPFileBody::readAll() const {
  std::string whole;
  while (whole.size() < size_) {
    std::string piece = read(whole.size());
    if (piece.empty()) break;
    whole += piece;
  }
  return whole;
}

}  // namespace quorvel
