// Opening a file by a path that holds no symbolic link, for readers that check a path and then
// serve what it names (the web server's originals): a check of the path followed by an open by name
// would follow a link put at any of its components in between, to a file anywhere. Each component
// is opened on its own, relative to the folder opened before it, and none is followed, so what is
// opened is the file the path names, at the moment of the open, and nothing a link leads to.
#pragma once

#include <filesystem>

namespace quorvel::platform {

// A descriptor (close-on-exec, read-only, never blocking on open) of the regular file at the
// absolute path, every component of which is a folder but the last. Throws std::system_error:
// ELOOP or ENOTDIR where a component is a link, EINVAL for a path that is not absolute or holds "."
// or "..", or for a file that is not regular (a pipe, a device: never waited on), else the errno of
// the call that failed (ENOENT, EACCES).
int openRegularFileWithoutLinks(const std::filesystem::path& absolutePath);

}  // namespace quorvel::platform
