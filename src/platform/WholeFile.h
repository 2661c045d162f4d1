// Whole files read in one call. Their writing counterpart, writeFileAtomically, lives in AtomicFile.h
// and comes with this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/FileIdentity.h"

namespace quorvel::platform {

// The bytes of a regular file; throws std::system_error with the failing call's errno (ENOENT for a
// missing file, EISDIR for a folder). The reader, when given, stands in for read(2).
std::string readWholeFile(const std::filesystem::path& file, const FileReadFunction& read = {});
// The same, or nothing on any failure.
std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file);

// The first bytes of a regular file, read in memory bounded by maxBytes whatever the file's size.
struct FileHead {
  std::string bytes;       // all of the file's bytes, or its first maxBytes
  bool truncated = false;  // the file held more than maxBytes
};
// Throws as readWholeFile does.
FileHead readFileHead(const std::filesystem::path& file, std::size_t maxBytes,
                      const FileReadFunction& read = {});

// Reads a regular file to its end without keeping its bytes: the error of the first call that
// failed, as readWholeFile would throw it, or none. Tells a file that cannot be read now from one
// whose bytes read but hold nothing usable, for readers (a PDF library) that do not say which.
std::error_code readThroughFile(const std::filesystem::path& file, const FileReadFunction& read = {});

// Copies a regular file over the target (made with mode 0600 when missing, never through a link)
// and flushes it to the disk. Throws std::system_error with the errno of the call that failed, so a
// full disk is told as ENOSPC or EDQUOT (a stream's copy says only "Input/output error"); the
// target may then hold a part. The reader, when given, stands in for read(2) on the source.
void copyWholeFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   const FileReadFunction& read = {});

// Whether an error says the disk is full: no space left on it (ENOSPC), or the user's quota on it
// used up (EDQUOT).
bool isDiskFull(const std::error_code& error);

}  // namespace quorvel::platform
