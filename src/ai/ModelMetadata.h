// The fixed catalogue of the local model files: an embedding model of one part and a chat model of
// two, with each part's exact size, digest and download address. The folder resolution, the
// validator and the installer read it; nothing changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/Url.h"

namespace quorvel {

struct ModelMetadata {
  struct Part {
    std::string id;
    std::string displayName;
    // The file name inside the models folder.
    std::string filename;
    // The exact file size in bytes.
    std::int64_t size = 0;
    // 64 lower-case hexadecimal digits.
    std::string sha256;
    Url downloadURL;

    // The models folder, resolved now, with the file name appended.
    std::filesystem::path destinationURL() const;

    bool operator==(const Part&) const = default;
  };

  struct Definition {
    std::string id;
    std::string displayName;
    std::string licenseName;
    Url licenseURL;
    std::vector<Part> parts;

    std::int64_t totalSizeBytes() const;

    bool operator==(const Definition&) const = default;
  };

  ModelMetadata() = delete;

  static const Definition& embedding();
  static const Definition& qwen7B();
  // embedding, then qwen7B.
  static const std::vector<Definition>& requiredDefinitions();
  // The parts of the required definitions in that order.
  static const std::vector<Part>& requiredParts();
  // The first required part of exactly this file name (letter case counts).
  static std::optional<Part> part(std::string_view filename);
  // A byte count in decimal megabytes or gigabytes ("669.6 MB", "4.68 GB").
  static std::string formattedSize(std::int64_t bytes);
};

}  // namespace quorvel
