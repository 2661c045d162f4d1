#include "web/http/HTTPFileBody.h"

#include "platform/LinkFreeOpen.h"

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

// Up to maximum bytes from offset appended to out, fewer only at the end of the file.
void appendFileBodyPiece(std::string& out, int descriptor, std::uint64_t offset, std::size_t maximum) {
  const std::size_t start = out.size();
  out.resize(start + maximum);
  std::size_t filled = 0;
  while (filled < maximum) {
    const ssize_t count = ::pread(descriptor, out.data() + start + filled, maximum - filled,
                                  static_cast<off_t>(offset + filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      out.resize(start);
      throw fileBodyError(errno, "read");
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  out.resize(start + filled);
}

}  // namespace

std::shared_ptr<const HTTPFileBody> HTTPFileBody::open(const std::filesystem::path& file) {
  // Not blocking, and a regular file: a pipe swapped in for the file would otherwise hold the open.
  const int descriptor = platform::openRegularFileWithoutLinks(file);
  try {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw fileBodyError(errno, "stat");
    std::string first;
    appendFileBodyPiece(first, descriptor, 0, kPieceBytes);
    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    const std::uint64_t size =
        first.size() < kPieceBytes ? first.size() : std::max<std::uint64_t>(stated, first.size());
    // Kept only when it is the whole body: a large file's first piece is read again as it is sent,
    // so the answers a slow client takes for minutes hold nothing of their file meanwhile.
    if (first.size() < size) first = std::string();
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
  std::string piece;
  appendTo(piece, offset, maximum);
  return piece;
}

void HTTPFileBody::appendTo(std::string& out, std::uint64_t offset, std::size_t maximum) const {
  if (offset >= size_) return;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(maximum, size_ - offset));
  if (offset + wanted <= first_.size()) {
    out.append(first_, static_cast<std::size_t>(offset), wanted);
    return;
  }
  appendFileBodyPiece(out, descriptor_, offset, wanted);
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
