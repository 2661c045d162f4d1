#include "ai/LocalModelValidator.h"

#include <sys/stat.h>

#include <cerrno>

#include "ai/LocalModelConfig.h"

namespace quorvel {

std::filesystem::path LocalModelValidator::url(const ModelMetadata::Part& part,
                                               const std::optional<std::filesystem::path>& directoryURL) {
  return (directoryURL ? *directoryURL : LocalModelConfig::modelsDirectoryURL()) / part.filename;
}

std::optional<LocalModelValidationIssue> LocalModelValidator::fastIssue(
    const ModelMetadata::Part& part, const std::optional<std::filesystem::path>& directoryURL) {
  const std::filesystem::path path = url(part, directoryURL);
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) != 0) {
    // Only a path that is not there counts as missing; any other refusal (a folder we may not
    // enter, a loop of links) leaves the file's state unknown.
    if (errno == ENOENT || errno == ENOTDIR)
      return LocalModelValidationIssue{part, LocalModelValidationIssueKind::missing()};
    return LocalModelValidationIssue{part, LocalModelValidationIssueKind::unreadable(kUnreadableText)};
  }
  const std::int64_t size = static_cast<std::int64_t>(attributes.st_size);
  if (size != part.size) {
    return LocalModelValidationIssue{part, LocalModelValidationIssueKind::sizeMismatch(part.size, size)};
  }
  return std::nullopt;
}

bool LocalModelValidator::isPartValidFast(const ModelMetadata::Part& part,
                                          const std::optional<std::filesystem::path>& directoryURL) {
  return !fastIssue(part, directoryURL).has_value();
}

}  // namespace quorvel
