// The text of one file of a folder or vault source, read away from the caller's queue, the way the
// indexers would store it: what identity repair compares with the stored rows when the caller has
// no text of its own for a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the text extractContentOffMain gives for the file is the file's own bytes (as UTF-8, up
// to the text bound): a Markdown note, a plain text file. Then the file's size and first bytes are
// its text's. Decided by source type and extension alone; reads nothing.
bool isContentTheFileText(std::string_view sourceType, const std::filesystem::path& url);

}  // namespace quorvel
