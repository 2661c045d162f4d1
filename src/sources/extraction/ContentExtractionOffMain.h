// The text of one file of a folder or vault source, read away from the caller's queue, the way the
// indexers would store it: what identity repair compares with the stored rows when the caller has
// no text of its own for a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvel {

// By source type and lower-cased extension: "obsidian" reads "md" files as UTF-8; "folder" takes
// only the extensions folder sources index: a PDF's text, the extraction placeholder for HTML, the
// OCR placeholder for images, UTF-8 text for the rest. Nothing for other types, other extensions,
// unreadable files and files that are not UTF-8. Reads on the executor (the global queue when
// empty) and resumes on the caller's; never throws.
asio::awaitable<std::optional<std::string>> extractContentOffMain(std::string sourceType,
                                                                  std::filesystem::path url,
                                                                  asio::any_io_executor executor = {});

}  // namespace quorvel
