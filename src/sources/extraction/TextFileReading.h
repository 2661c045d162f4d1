// How the folder and vault readers take in a text file (plain text, Markdown, RTF, a saved page's
// HTML): its bytes as strict UTF-8, up to a bound of their own, so that reading a file costs memory
// bounded by kMaxTextFileBytes whatever its size. A file past the bound keeps its text up to there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/FileIdentity.h"
#include "platform/WholeFile.h"

namespace quorvel {

// 16 MiB: a few times the longest book; images have their own, larger bound.
inline constexpr std::size_t kMaxTextFileBytes = 16 * 1024 * 1024;

// The file's text: all its bytes, or its first kMaxTextFileBytes with a character the bound cuts
// left out. Nothing when those bytes are not UTF-8 (text with replacement characters would not be
// the file's text). Throws std::system_error when the system would not give the bytes; the reader,
// when given, stands in for read(2).
std::optional<std::string> readUtf8TextFile(const std::filesystem::path& file,
                                            const platform::FileReadFunction& read = {},
                                            std::size_t maxBytes = kMaxTextFileBytes);

// The file's bytes up to the same bound, with a character the bound cuts left out, whether they are
// UTF-8 or not, and whether the file held more: for readers that show text as it is rather than
// store it. Throws as readUtf8TextFile does.
platform::FileHead readTextFileHead(const std::filesystem::path& file,
                                    std::size_t maxBytes = kMaxTextFileBytes,
                                    const platform::FileReadFunction& read = {});

// Leaves out a last character that a cut of the bytes at a bound left incomplete; any other byte
// stays, for a check of the whole to judge.
void dropCutCharacter(std::string& bytes);

}  // namespace quorvel
