/*
 * Splits the path into names and walks them from the root, holding one folder descriptor at a
 * time, then opens the last name as the file. The checks on the text come before any system call,
 * and the check of the file's type comes after the open, on the descriptor itself. A failure at
 * any step throws, and the holders close what is open.
 */
#include "platform/LinkFreeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace quorvel::platform {

namespace {

// Closes the descriptor it holds when it goes, unless it was released.
class HeldDescriptor {
 public:
  explicit HeldDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~HeldDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;

  int get() const { return descriptor_; }
  void reset(int descriptor) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
};

}  // namespace

int openRegularFileWithoutLinks(const std::filesystem::path& absolutePath) {
  const std::string& text = absolutePath.native();
  // c_str() ends at the first null byte, so a name holding one would open a shorter name.
  if (!absolutePath.is_absolute() || text.find('\0') != std::string::npos)
    throwErrno(EINVAL, "open " + text + ": not an absolute path");
  std::vector<std::string> components;
  for (const std::filesystem::path& component : absolutePath.relative_path()) {
    const std::string& name = component.native();
    // A trailing separator leaves an empty component.
    if (name.empty()) continue;
    // O_NOFOLLOW does not stop "..", which is a real folder entry and would climb out of the path.
    if (name == "." || name == "..") throwErrno(EINVAL, "open " + text + ": not a plain path");
    components.push_back(name);
  }
  if (components.empty()) throwErrno(EISDIR, "open " + text);

  HeldDescriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throwErrno(errno, "open /");
  // For /srv/a/b.jpg this opens srv, then a, and leaves b.jpg to the open below.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    // A link is no folder to O_DIRECTORY once it is not followed.
    const int next =
        ::openat(folder.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throwErrno(errno, "open " + text);
    folder.reset(next);
  }
  // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before its type can be
  // checked.
  HeldDescriptor file(::openat(folder.get(), components.back().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throwErrno(errno, "open " + text);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throwErrno(errno, "stat " + text);
  if (!S_ISREG(status.st_mode)) throwErrno(EINVAL, "open " + text + ": not a regular file");
  return file.release();
}

}  // namespace quorvel::platform
