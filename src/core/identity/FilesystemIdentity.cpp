#include "core/identity/FilesystemIdentity.h"

#include "core/text/TextUtils.h"
#include "platform/Crypto.h"

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Linux file names are bytes; one that is not UTF-8 keeps its bytes rather than turning into
// replacement characters that could make two different files look alike.
std::string nfc(const std::string& text) {
  if (text.empty() || !isValidUtf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return text;
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

// "." and ".." resolved without asking the file system, no trailing "/", "\" read as "/", NFC.
std::string comparablePath(const fs::path& path) {
  if (path.empty()) return {};
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::replace(text.begin(), text.end(), '\\', '/');
  return nfc(text);
}

std::string defaultVolumeUUID(const platform::FileIdentityAttributes& attributes) {
  return FilesystemIdentity::volumePart(platform::fileVolume(attributes));
}

}  // namespace

FilesystemIdentity::IdentityError::IdentityError(IdentityErrorKind errorKind)
    : std::runtime_error(errorKind == IdentityErrorKind::missingInode
                             ? "The file's attributes carry no file number"
                             : "The file's volume reports no UUID"),
      kind(errorKind) {}

std::string_view toString(FilesystemIdentity::IdentityErrorKind kind) {
  switch (kind) {
    case FilesystemIdentity::IdentityErrorKind::missingInode:
      return "missingInode";
    case FilesystemIdentity::IdentityErrorKind::missingVolumeUUID:
      return "missingVolumeUUID";
  }
  return "unknown";
}

std::string FilesystemIdentity::volumePart(const platform::FileVolume& volume) {
  if (!volume.ownDevice) return volume.uuid;
  const auto device = static_cast<dev_t>(*volume.ownDevice);
  return volume.uuid + "+" + std::to_string(major(device)) + "." + std::to_string(minor(device));
}

std::string FilesystemIdentity::stableId(const fs::path& fileURL) {
  return stableId(fileURL, defaultVolumeUUID);
}

std::string FilesystemIdentity::stableId(const fs::path& fileURL, const VolumeUUIDResolver& volumeUUID) {
  const platform::FileIdentityAttributes attributes = platform::fileIdentityAttributes(fileURL);
  // No Linux file system numbers a live file 0; a 0 here means the number is not known, and using
  // it would give every such file the same id.
  if (attributes.fileNumber == 0) throw IdentityError(IdentityErrorKind::missingInode);

  const std::optional<std::string> reported = volumeUUID(attributes);
  if (!reported) throw IdentityError(IdentityErrorKind::missingVolumeUUID);
  const std::string uuid = trimWhitespaceAndNewlines(*reported);
  if (uuid.empty()) throw IdentityError(IdentityErrorKind::missingVolumeUUID);

  // Numbers above the signed range (overlayfs may set high bits) wrap to negative text; the id only
  // has to be unique and stable, and every stored id was written this way.
  return uuid + ":" + std::to_string(static_cast<std::int64_t>(attributes.fileNumber));
}

std::string FilesystemIdentity::stableIdWithPathFallback(const fs::path& fileURL) {
  return stableIdWithPathFallback(fileURL, defaultVolumeUUID);
}

std::string FilesystemIdentity::stableIdWithPathFallback(const fs::path& fileURL,
                                                         const VolumeUUIDResolver& volumeUUID) {
  try {
    return stableId(fileURL, volumeUUID);
  } catch (const std::exception&) {
    return "path:" + fileURL.string();
  }
}

std::optional<std::string> FilesystemIdentity::normalizedRelativePath(const fs::path& fileURL,
                                                                      const fs::path& rootURL) {
  const std::string file = comparablePath(fileURL);
  const std::string root = comparablePath(rootURL);
  if (file.empty() || root.empty() || file == root) return std::nullopt;
  if (file.size() <= root.size() || file.compare(0, root.size(), root) != 0 || file[root.size()] != '/') {
    return std::nullopt;
  }
  const std::string relative = trimWhitespaceAndNewlines(std::string_view(file).substr(root.size() + 1));
  if (relative.empty()) return std::nullopt;
  return nfc(relative);
}

std::optional<FilesystemIdentity::Fingerprint> FilesystemIdentity::lazyFingerprint(const fs::path& fileURL) {
  return lazyFingerprint(fileURL, platform::FileReadFunction());
}

std::optional<FilesystemIdentity::Fingerprint> FilesystemIdentity::lazyFingerprint(
    const fs::path& fileURL, const platform::FileReadFunction& read) {
  try {
    const std::int64_t size = platform::fileSize(fileURL).value_or(0);
    const std::optional<std::string> prefix =
        platform::readFilePrefix(fileURL, kFingerprintPrefixBytes, read);
    if (!prefix || prefix->empty()) return std::nullopt;
    return Fingerprint{size, platform::sha256Hex(*prefix)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel
