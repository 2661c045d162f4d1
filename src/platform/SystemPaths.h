// Where the program's folders are on Linux: the XDG data and config homes stand in for the
// application-support folder, app-group containers live under the data home, and files we create
// in the shared temporary folder go into a private per-user folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// $HOME when it is an absolute path, else the password database's home of the current user.
std::optional<std::filesystem::path> homeDirectory();

// The home the password database records for the current user, whatever $HOME says; nothing when
// it has none or records one that is not an absolute path.
std::optional<std::filesystem::path> userDatabaseHomeDirectory();

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> applicationSupportDirectory();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> configDirectory();

// Where installed programs' shared data is sought, most important first: the data home (as
// applicationSupportDirectory() gives it), then each absolute folder of $XDG_DATA_DIRS, which stands
// for /usr/local/share and /usr/share when it is unset or names none.
std::vector<std::filesystem::path> dataDirectories();

// The first file of that name, in the absolute folders of $PATH in order, that the user may run;
// nothing when none is there.
std::optional<std::filesystem::path> executableOnPath(std::string_view name);

// Makes the folder and every missing folder above it, each with mode 0700 (narrowed further by the
// umask); folders already there are left as they are. Throws std::system_error when a folder cannot
// be made, or std::filesystem::filesystem_error when something already there is no folder.
void createPrivateDirectories(const std::filesystem::path& folder);

// Takes the group's and everyone else's rights from a file or folder of the current user's, the
// user's own rights left as they are (a link at the path is never followed); true when only the
// user has rights on it now. A folder is changed through a descriptor of its own; a file by its
// path, as closing a descriptor of a file drops the locks this process holds on it.
bool closeToOthers(const std::filesystem::path& path);

// The shared container of an application group: the data home / group id. Nothing when the data
// home cannot be found or the id could escape it.
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupIdentifier);

// $TMPDIR when set, else /tmp.
std::filesystem::path temporaryDirectory();

// Makes the folder with mode 0700 unless something has its name already, then checks without
// following a link that what has the name is a folder of the current user closed to everyone else.
// Throws std::system_error when it cannot be made or inspected, std::runtime_error when it is a
// link, no folder, someone else's or open to others.
void ensurePrivateDirectory(const std::filesystem::path& folder);

// A folder of mode 0700 owned by the current user inside the temporary folder, created when
// missing. Throws std::runtime_error when it exists but is a link, is not ours or is open to others.
std::filesystem::path privateTemporaryDirectory();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

}  // namespace quorvel::platform
