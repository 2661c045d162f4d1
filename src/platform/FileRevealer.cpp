/*
 * Shows a file in the desktop's file manager by a D-Bus call, and falls back to opening its folder
 * through the launcher. reveal() normalizes the path, turns it into a file URL and hands that to
 * showItemsOverBus(), which opens a connection for the one call and closes it on return. Only when
 * that reports failure is the launcher used, so the Result carries a launch outcome just in the
 * fallback case.
 */
#include "platform/FileRevealer.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace quorvel::platform {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

struct RevealBusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using RevealBus = std::unique_ptr<sd_bus, RevealBusCloser>;

RevealBus openRevealBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return RevealBus(bus);
  }
  // A given address takes the manual route: the handle owns the bus before it is configured, so a
  // failing step releases it. Address and client mode must be set before the start; client mode
  // makes sd-bus say Hello, which a message bus requires before it routes calls.
  if (sd_bus_new(&bus) < 0) return nullptr;
  RevealBus handle(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return handle;
}

bool isUnreservedPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// "file://" and the path with every byte but the unreserved ones and "/" escaped, so spaces, "#",
// "%" and names that are not UTF-8 reach the file manager as the same file.
std::string revealFileURL(const std::string& absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char ch : absolutePath) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    // Unsigned, 0xC3 gives 12 and 3, hence "%C3"; a space gives "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreservedPathByte(c)) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace

FileRevealer::FileRevealer(ProcessLauncher& launcher, std::string busAddress)
    : launcher_(launcher), busAddress_(std::move(busAddress)) {}

FileRevealer& FileRevealer::system() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static FileRevealer* revealer = new FileRevealer(ProcessLauncher::system());
  return *revealer;
}

bool FileRevealer::showItemsOverBus(const std::string& fileURL) const {
  RevealBus bus = openRevealBus(busAddress_);
  if (!bus) return false;
  sd_bus_message* call = nullptr;
  int result = sd_bus_message_new_method_call(bus.get(), &call, kFileManagerName, kFileManagerPath,
                                              kFileManagerInterface, "ShowItems");
  // ShowItems(as uris, s startupId): no startup notification id to pass on.
  if (result >= 0) result = sd_bus_message_append(call, "as", 1, fileURL.c_str());
  if (result >= 0) result = sd_bus_message_append(call, "s", "");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (result >= 0) {
    const auto timeout = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
    result = sd_bus_call(bus.get(), call, timeout, &error, &reply);
  }
  // Reached on failure too: each of these accepts what was never filled in.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  return result >= 0;
}

FileRevealer::Result FileRevealer::reveal(const std::filesystem::path& file) const {
  if (!file.is_absolute()) return {};
  const std::filesystem::path normal = file.lexically_normal();
  if (showItemsOverBus(revealFileURL(normal.string()))) return {Outcome::shownByFileManager, std::nullopt};
  // "/a/b.txt" opens "/a"; "/a/b/", whose trailing slash survives normalizing, has no filename and
  // opens itself.
  const std::filesystem::path folder = normal.has_filename() ? normal.parent_path() : normal;
  const LaunchOutcome opened = openInDefaultApplication(launcher_, folder.string());
  return {opened.succeeded() ? Outcome::folderOpened : Outcome::failed, opened};
}

}  // namespace quorvel::platform
