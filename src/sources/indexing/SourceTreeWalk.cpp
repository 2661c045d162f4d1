#include "sources/indexing/SourceTreeWalk.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The entry's own name, without copying it.
std::string_view nameOf(const fs::path& path) {
  const std::string& native = path.native();
  const std::size_t slash = native.rfind('/');
  return slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
}

struct Listing {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
};

// The visible entries of a folder in name order, so that every walk meets files in the same order
// on every file system; the error when the folder cannot be listed.
Listing visibleChildren(const fs::path& folder, const SourceTreeWalk::Options& options) {
  Listing listing;
  if (options.listErrno) {
    if (const int simulated = options.listErrno(folder); simulated != 0) {
      listing.error = std::error_code(simulated, std::generic_category());
      return listing;
    }
  }
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!nameOf(it->path()).starts_with('.')) listing.entries.push_back(*it);
  }
  if (error) {
    listing.entries.clear();
    listing.error = error;
    return listing;
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return listing;
}

// The file's status for the visitor; an error other than its absence makes the file unseen.
void readFile(const fs::directory_entry& entry, const SourceTreeWalk::Options& options,
              const SourceTreeWalk::Visitor& visitor) {
  std::error_code error;
  std::optional<platform::FileStatus> status;
  if (const int simulated = options.statusErrno ? options.statusErrno(entry.path()) : 0; simulated != 0) {
    error = std::error_code(simulated, std::generic_category());
  } else {
    status = platform::fileStatus(entry.path(), &error);
  }
  if (status) {
    visitor.file(entry, *status);
  } else if (error != std::errc::no_such_file_or_directory && visitor.unseenFile) {
    visitor.unseenFile(entry.path(), error);
  }
}

// The entry's own type (a link is never taken for what it points at), as the listing gave it where
// the file system tells it; else it is read from the entry itself, which a folder that can be listed
// but not entered refuses. Nothing, with the error, when it cannot be told.
std::optional<SourceTreeWalk::EntryKind> kindOf(const fs::directory_entry& entry, std::error_code& error) {
  // is_symlink answers from the listing's type when it has one; once the entry is known to be no
  // link, is_directory and is_regular_file answer from it too.
  const bool link = entry.is_symlink(error);
  if (error) return std::nullopt;
  if (link) return SourceTreeWalk::EntryKind::other;
  if (entry.is_directory(error)) return SourceTreeWalk::EntryKind::folder;
  if (error) return std::nullopt;
  if (entry.is_regular_file(error)) return SourceTreeWalk::EntryKind::file;
  if (error) return std::nullopt;
  return SourceTreeWalk::EntryKind::other;
}

}  // namespace

SourceTreeWalk::End SourceTreeWalk::walk(const fs::path& root, const Options& options, const Visitor& visitor,
                                         std::error_code* rootError) {
  Listing top = visibleChildren(root, options);
  if (top.error) {
    if (rootError != nullptr) *rootError = top.error;
    return End::rootUnlistable;
  }
  struct Frame {
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(top.entries)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (options.cancelled != nullptr && options.cancelled->load(std::memory_order_relaxed)) {
      return End::cancelled;
    }
    const fs::directory_entry entry = std::move(frame.entries[frame.next++]);
    const std::string_view name = nameOf(entry.path());
    if (!isValidUtf8(name)) {
      if (visitor.invalidName) visitor.invalidName(entry.path());
      continue;
    }
    std::error_code kindError;
    const std::optional<EntryKind> known = kindOf(entry, kindError);
    if (!known) {
      // Gone since the listing: nothing to tell. Otherwise it may be a file or a folder: unseen as
      // either, with whatever lies below it.
      if (kindError == std::errc::no_such_file_or_directory) continue;
      if (visitor.unlistable) visitor.unlistable(entry.path(), kindError);
      if (visitor.file && visitor.unseenFile) visitor.unseenFile(entry.path(), kindError);
      continue;
    }
    const EntryKind kind = *known;
    if (visitor.entry) visitor.entry(entry, kind);
    if (kind == EntryKind::file && visitor.file) readFile(entry, options, visitor);
    if (kind != EntryKind::folder || options.skippedFolderNames.contains(std::string(name))) {
      continue;
    }
    Listing children = visibleChildren(entry.path(), options);
    if (children.error) {
      if (visitor.unlistable) visitor.unlistable(entry.path(), children.error);
      continue;
    }
    // `frame` may dangle once the stack grows.
    stack.push_back({std::move(children.entries)});
  }
  return End::finished;
}

namespace {

// The folder a root that is a link leads to, resolved once; the root itself otherwise, or when the
// link leads nowhere.
fs::path resolvedRoot(const fs::path& root, bool& isLink) {
  std::error_code error;
  isLink = fs::is_symlink(fs::symlink_status(root, error));
  if (!isLink) return root;
  fs::path target = fs::canonical(root, error);
  return error ? root : target;
}

}  // namespace

SourceRootIdentityCheck::Look SourceRootIdentityCheck::judge(const fs::path& root) {
  using Agreement = platform::Bookmark::Agreement;
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  if (status.type() == fs::file_type::not_found) return {SourceRootPresence::missing};
  // A root whose status cannot be read is not taken for gone: its listing will fail and spare it.
  if (error) return {SourceRootPresence::present};
  if (!fs::is_directory(status)) return {SourceRootPresence::notAFolder};
  if (!expected_) return {SourceRootPresence::present};
  bool isLink = false;
  const fs::path folder = resolvedRoot(root, isLink);
  // A source added through a link is judged by the folder the link led to; an older bookmark of a
  // link knows only the link, which may have been made again, leading elsewhere.
  const platform::Bookmark::Identity& wanted =
      expected_->linkTarget ? *expected_->linkTarget : expected_->entry;
  const auto otherwise = [&]() -> Look {
    if (isLink && !expected_->linkTarget) {
      const std::optional<platform::Bookmark::Identity> link = platform::Bookmark::identityOf(root);
      if (link && platform::Bookmark::agreement(expected_->entry, *link) != Agreement::different) {
        return {SourceRootPresence::present, true};
      }
    }
    return {SourceRootPresence::otherFolder};
  };
  const auto judged = [&](const platform::Bookmark::Identity& identity) -> Look {
    switch (platform::Bookmark::agreement(wanted, identity)) {
      case Agreement::same:
        return {SourceRootPresence::present};
      case Agreement::numberOnly:
        return {SourceRootPresence::present, true};
      case Agreement::different:
        break;
    }
    return otherwise();
  };
  if (folderIdentity_) {
    const std::optional<platform::Bookmark::Identity> identity = folderIdentity_(folder);
    return identity ? judged(*identity) : Look{SourceRootPresence::present};
  }
  platform::FileIdentityAttributes attributes;
  try {
    attributes = platform::fileIdentityAttributes(folder);
  } catch (const std::system_error&) {
    return {SourceRootPresence::present};
  }
  if (vouched_ && vouched_->device == attributes.deviceNumber &&
      vouched_->fileNumber == attributes.fileNumber &&
      vouched_->bornAtNanoseconds == attributes.bornAtNanoseconds) {
    return {SourceRootPresence::present, vouched_->unconfirmed};
  }
  if (attributes.fileNumber != wanted.fileNumber) return otherwise();
  const std::optional<platform::Bookmark::Identity> identity = platform::Bookmark::identityOf(folder);
  if (!identity) return {SourceRootPresence::present};
  const Look look = judged(*identity);
  if (look.presence == SourceRootPresence::present) {
    vouched_ = Vouched{attributes.deviceNumber, attributes.fileNumber, attributes.bornAtNanoseconds,
                       look.unconfirmed};
  }
  return look;
}

void SourceRootIdentityCheck::adopt(const fs::path& root) {
  bool isLink = false;
  const fs::path folder = resolvedRoot(root, isLink);
  if (folderIdentity_) {
    if (std::optional<platform::Bookmark::Identity> identity = folderIdentity_(folder)) {
      expected_ = platform::Bookmark::Recorded{std::move(*identity), std::nullopt};
    }
  } else if (std::optional<platform::Bookmark::Recorded> recorded = platform::Bookmark::recordedOf(root)) {
    expected_ = std::move(recorded);
  }
  vouched_.reset();
}

SourceFilesHeld holdsSourceFiles(const std::vector<std::string>& liveItemPaths) {
  if (liveItemPaths.empty()) return SourceFilesHeld::held;
  std::size_t held = 0;
  std::size_t unseen = 0;
  for (const std::string& path : liveItemPaths) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && status.type() != fs::file_type::not_found) {
      ++unseen;
    } else if (fs::is_regular_file(status)) {
      ++held;
    }
  }
  // What cannot be looked at holds nothing, and while it is most of the paths it may hold them all.
  if (unseen * 2 > liveItemPaths.size()) return SourceFilesHeld::cannotTell;
  return held * 2 > liveItemPaths.size() ? SourceFilesHeld::held : SourceFilesHeld::notHeld;
}

std::string_view describe(SourceRootPresence presence) {
  switch (presence) {
    case SourceRootPresence::present:
      return "";
    case SourceRootPresence::missing:
      return "folder not found";
    case SourceRootPresence::notAFolder:
      return "not a folder";
    case SourceRootPresence::otherFolder:
      return "not the folder that was added";
  }
  return "";
}

std::string SourceTreeWalk::printablePath(const std::string& path) {
  if (isValidUtf8(path)) return path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
  const auto length = static_cast<std::int32_t>(path.size());
  std::string printable;
  printable.reserve(path.size() + 8);
  for (std::int32_t index = 0; index < length;) {
    const std::int32_t start = index;
    UChar32 codePoint = 0;
    U8_NEXT(bytes, index, length, codePoint);
    if (codePoint >= 0) {
      printable.append(path, static_cast<std::size_t>(start), static_cast<std::size_t>(index - start));
      continue;
    }
    for (std::int32_t at = start; at < index; ++at) {
      printable += "\\x";
      printable += kHex[bytes[at] >> 4];
      printable += kHex[bytes[at] & 0xF];
    }
  }
  return printable;
}

}  // namespace quorvel
