// The file-system service the clip writer works through: the app-group container, the clip
// folder, and the placing of one clip file. The receivers use the process's own service; tests
// put their own container in its place or make single steps fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel {

class ClipFileSystem {
 public:
  virtual ~ClipFileSystem() = default;

  // The container folder of an application group; nothing when this process cannot have it.
  virtual std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) = 0;
  // Whether anything, even a dangling link, has the path.
  virtual bool itemExists(const std::filesystem::path& path) = 0;
  // Creates the folder with the missing folders above it; the folder itself only the user may
  // enter (mode 0700). An existing folder at the path is no failure.
  virtual void createDirectory(const std::filesystem::path& path) = 0;
  // A new file of mode 0600 with the bytes, which no reader sees half-written; fails when anything
  // already has the path.
  virtual void writeAtomically(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Gives the item at from the name to in one step, over whatever had that name.
  virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void removeItem(const std::filesystem::path& path) = 0;

  // The process's own service; never destroyed.
  static ClipFileSystem& defaultService();
};

// Containers under the data home (platform::appGroupContainer) and POSIX calls; every failure is
// a std::system_error or std::filesystem::filesystem_error with the system's message.
class DefaultClipFileSystem : public ClipFileSystem {
 public:
  std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) override;
  bool itemExists(const std::filesystem::path& path) override;
  void createDirectory(const std::filesystem::path& path) override;
  void writeAtomically(const std::filesystem::path& path, std::string_view bytes) override;
  void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void removeItem(const std::filesystem::path& path) override;
};

}  // namespace quorvel
