// The body of an answer read from a file while it is sent, a piece at a time, so that an answer
// holds little memory whatever the file's size (an original a slow client takes for minutes). The
// first piece is read when the file is opened, so a file that cannot be read is known before any
// answer goes; the rest is read as the connection takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel {

class HTTPFileBody {
 public:
  // The most one piece holds.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // Opens the file by its absolute path, following no link at any of the path's components (see
  // platform/LinkFreeOpen.h), so the file opened is the one its path was checked as, and reads its
  // first piece. The body's length is the file's when it was opened; a file smaller than one piece,
  // or one whose length the system does not tell (it reports less than its first piece holds), is
  // what that piece read. Throws std::system_error when the file cannot be opened that way or its
  // first read fails, or is no regular file (a pipe put in its place is never waited on).
  static std::shared_ptr<const HTTPFileBody> open(const std::filesystem::path& file);

  ~HTTPFileBody();
  HTTPFileBody(const HTTPFileBody&) = delete;
  HTTPFileBody& operator=(const HTTPFileBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Up to maximum bytes from offset, never past size(); fewer only where the file has shrunk since
  // it was opened. From any thread. Throws std::system_error when the read fails.
  std::string read(std::uint64_t offset, std::size_t maximum = kPieceBytes) const;
  // The same bytes appended to out, which keeps what it held when the read fails.
  void appendTo(std::string& out, std::uint64_t offset, std::size_t maximum = kPieceBytes) const;
  // Every byte, piece by piece; for small callers and tests.
  std::string readAll() const;

 private:
  HTTPFileBody(int descriptor, std::uint64_t size, std::string first);

  int descriptor_;
  std::uint64_t size_;
  std::string first_;  // the whole body when it is one piece, else empty
};

}  // namespace quorvel
