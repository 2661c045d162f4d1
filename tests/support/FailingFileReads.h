// A stand-in for read(2) that fails the reads of the files below one folder with EIO while the
// switch is on, as a failing disk (or a shim preloaded to fail them) does, and reads every other
// file as usual. The file behind a descriptor is found through /proc/self/fd.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/FileIdentity.h"

namespace quorvel::testing_support {

struct FailingFileReads {
  // The folder as the kernel names it, links resolved, since that is how a descriptor's path reads.
  explicit FailingFileReads(const std::filesystem::path& below)
      : folder(std::filesystem::weakly_canonical(below)) {}

  // The reader to hand over; it shares the switch and the count with this object.
  platform::FileReadFunction reader() const {
    return [below = folder.string() + "/", failing = failing, failed = failed](int fd, void* buffer,
                                                                               std::size_t count) -> ssize_t {
      std::error_code error;
      const std::string path =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
      if (!error && failing->load() && path.starts_with(below)) {
        failed->fetch_add(1);
        errno = EIO;
        return -1;
      }
      return ::read(fd, buffer, count);
    };
  }

  std::filesystem::path folder;
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(true);
  // How many reads were failed so far.
  std::shared_ptr<std::atomic<int>> failed = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorvel::testing_support
