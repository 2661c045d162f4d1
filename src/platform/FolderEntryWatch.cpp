#include "platform/FolderEntryWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace quorvel::platform {

namespace {

constexpr std::uint32_t kEntryEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;

// A fanotify group that reports writes into the folder's entries with their names and writers, or
// -1 where the kernel cannot (older than 5.13 for a user without privileges, or a file system that
// gives no file handles, such as overlayfs without its export option). A listener without
// privileges is told the writer only when it is this process; other processes read as pid 0.
int namedWritesOf(const std::filesystem::path& folder) {
  const int group = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                    O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (group < 0) return -1;
  if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_MODIFY | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.c_str()) != 0) {
    ::close(group);
    return -1;
  }
  return group;
}

// The entry's name in a fanotify event (its bytes, its metadata's length first) reported with its
// folder's handle and its name. The kernel packs its records without padding: they are read by copy.
std::string_view nameOf(const char* event, std::size_t eventLength, std::size_t metadataLength) {
  for (std::size_t at = metadataLength; at + sizeof(struct fanotify_event_info_header) <= eventLength;) {
    struct fanotify_event_info_header header {};
    std::memcpy(&header, event + at, sizeof header);
    if (header.len == 0 || at + header.len > eventLength) break;
    // The header, the file system's id, then the folder's file handle, then the name.
    const std::size_t handleAt = at + offsetof(struct fanotify_event_info_fid, handle);
    if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME &&
        handleAt + sizeof(struct file_handle) <= at + header.len) {
      struct file_handle handle {};
      std::memcpy(&handle, event + handleAt, sizeof handle);
      const std::size_t nameAt = handleAt + sizeof(struct file_handle) + handle.handle_bytes;
      if (nameAt < at + header.len)
        return std::string_view(event + nameAt, ::strnlen(event + nameAt, at + header.len - nameAt));
    }
    at += header.len;
  }
  return {};
}

void addOnce(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

FolderEntryWatch::FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names,
                                   Handler onChange)
    : FolderEntryWatch(
          folder, std::move(names),
          [onChange = std::move(onChange)](const Batch&) {
            if (onChange) onChange();
          },
          Options{}) {}

FolderEntryWatch::FolderEntryWatch(const std::filesystem::path& folder, std::vector<std::string> names,
                                   BatchHandler onChange, Options options)
    : names_(std::move(names)), onChange_(std::move(onChange)), options_(std::move(options)) {
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::filesystem::path watched = folder.empty() ? std::filesystem::path(".") : folder;
  if (options_.writes && options_.namedWriters) writers_ = namedWritesOf(watched);
  // Without the kernel naming the writers, every write is told.
  const std::uint32_t mask = kEntryEvents | (options_.writes && writers_ < 0 ? IN_MODIFY : 0);
  if (inotify_ < 0 || wake_ < 0 || ::inotify_add_watch(inotify_, watched.c_str(), mask) < 0) {
    watchFailure_ = errno;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

FolderEntryWatch::~FolderEntryWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (writers_ >= 0) ::close(writers_);
  if (inotify_ >= 0) ::close(inotify_);
}

bool FolderEntryWatch::readNamedWrites(Batch& batch) {
  alignas(struct fanotify_event_metadata) char buffer[16 * 1024];
  const pid_t self = ::getpid();
  bool ours = false;
  for (;;) {
    const ssize_t count = ::read(writers_, buffer, sizeof buffer);
    if (count <= 0) break;
    for (std::size_t at = 0; at + FAN_EVENT_METADATA_LEN <= static_cast<std::size_t>(count);) {
      struct fanotify_event_metadata event {};
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.event_len < FAN_EVENT_METADATA_LEN || at + event.event_len > static_cast<std::size_t>(count))
        break;
      const char* bytes = buffer + at;
      at += event.event_len;
      if ((event.mask & FAN_Q_OVERFLOW) != 0) {
        // The writers of what was lost are not known.
        for (const std::string& name : names_) addOnce(batch.written, name);
        batch.writersNamed = false;
        ours = true;
        continue;
      }
      if (event.pid == self) continue;
      const std::string_view name = nameOf(bytes, event.event_len, event.metadata_len);
      if (std::find(names_.begin(), names_.end(), name) == names_.end()) continue;
      addOnce(batch.written, name);
      ours = true;
    }
  }
  return ours;
}

void FolderEntryWatch::run() {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    pollfd fds[4] = {
        {inotify_, POLLIN, 0}, {wake_, POLLIN, 0}, {writers_, POLLIN, 0}, {options_.alsoWakeOn, POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if (options_.beforeReading) options_.beforeReading();
    Batch batch;
    batch.writersNamed = writers_ >= 0;
    bool ours = false;
    if ((fds[3].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      while (::read(options_.alsoWakeOn, &count, sizeof count) > 0) {
      }
      ours = true;
    }
    if (writers_ >= 0 && readNamedWrites(batch)) ours = true;
    for (;;) {
      const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
      if (count <= 0) break;
      for (char* at = buffer; at < buffer + count;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(at);
        // An overflow may have hidden ours.
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          ours = true;
          if (options_.writes) {
            for (const std::string& name : names_) addOnce(batch.written, name);
            batch.writersNamed = false;
          }
        } else if (event->len > 0) {
          const std::string_view name(event->name);
          if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
            ours = true;
            if ((event->mask & IN_MODIFY) != 0) addOnce(batch.written, name);
          }
        }
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    if (ours && onChange_) onChange_(batch);
  }
}

}  // namespace quorvel::platform
