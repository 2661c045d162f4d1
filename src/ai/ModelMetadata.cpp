/*
 * Builds the catalogue in layers: embedding and qwen7B make the definitions, requiredDefinitions
 * copies them into a list, and requiredParts flattens that list for part() to search. Each layer
 * is created on its first call and never freed, so the references handed out stay valid until the
 * process ends. Download addresses join a configured host to fixed paths. formattedSize stands
 * apart and only turns a byte count into text.
 */
#include "ai/ModelMetadata.h"

#include <charconv>
#include <cmath>
#include <numeric>

#include "ai/LocalModelConfig.h"

// The server the parts are fetched from and the licence text's address are the build's to choose;
// the paths below are fixed. Nothing downloads in this program, so neither is read at run time.
#ifndef QUORVEL_MODEL_DOWNLOAD_HOST
#define QUORVEL_MODEL_DOWNLOAD_HOST "https://huggingface.co"
#endif
#ifndef QUORVEL_MODEL_LICENSE_URL
#define QUORVEL_MODEL_LICENSE_URL "https://www.apache.org/licenses/LICENSE-2.0"
#endif

namespace quorvel {

namespace {

// Kept apart from the macros because a build may override those; these remain as the fallback.
constexpr std::string_view kDefaultDownloadHost = "https://huggingface.co";
constexpr std::string_view kDefaultLicenseURL = "https://www.apache.org/licenses/LICENSE-2.0";

// A configured address that does not parse falls back to the default one, so the catalogue always
// holds valid addresses.
Url addressOr(std::string_view configured, std::string_view fallback) {
  if (std::optional<Url> url = Url::parse(configured)) return *url;
  // Dereferenced without a test, so the fallback must be an address that parses.
  return *Url::parse(fallback);
}

Url downloadURL(std::string_view pathAndQuery) {
  // The paths begin with a slash, so trailing slashes of the host are removed to avoid a doubled
  // one.
  std::string host = QUORVEL_MODEL_DOWNLOAD_HOST;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return addressOr(host + std::string(pathAndQuery),
                   std::string(kDefaultDownloadHost) + std::string(pathAndQuery));
}

Url licenseURL() { return addressOr(QUORVEL_MODEL_LICENSE_URL, kDefaultLicenseURL); }

}  // namespace

std::filesystem::path ModelMetadata::Part::destinationURL() const {
  return LocalModelConfig::modelsDirectoryURL() / filename;
}

std::int64_t ModelMetadata::Definition::totalSizeBytes() const {
  // The sum takes the type of the start value, and a 32-bit one could not hold the chat model:
  // 3,993,201,344 + 689,872,288 = 4,683,073,632 bytes.
  return std::accumulate(parts.begin(), parts.end(), std::int64_t{0},
                         [](std::int64_t sum, const Part& part) { return sum + part.size; });
}

const ModelMetadata::Definition& ModelMetadata::embedding() {
  // Fields are filled by position, so the order here must follow the declarations of Definition
  // and Part. The size and digest describe this exact file and have to change together with it.
  static const Definition* const definition = new Definition{
      "embed-mxbai-large",
      "mxbai-embed-large-v1",
      "Apache 2.0",
      licenseURL(),
      {Part{"mxbai-embed-large-v1", "Embedding model (mxbai-embed-large-v1)", "mxbai-embed-large-v1-f16.gguf",
            669'603'712, "819c2adf5ce6df2b6bd2ae4ca90d2a69f060afeb438d0c171db57daa02e39c3d",
            downloadURL(
                "/mixedbread-ai/mxbai-embed-large-v1/resolve/main/gguf/mxbai-embed-large-v1-f16.gguf")}},
  };
  return *definition;
}

const ModelMetadata::Definition& ModelMetadata::qwen7B() {
  // One model split over two files, both of them required. Each filename equals the last path
  // segment of its address without the query, and it is also the name used in the models folder.
  static const Definition* const definition = new Definition{
      "qwen-2-5-7b-q4km",
      "Qwen 2.5 7B Instruct (Q4_K_M)",
      "Apache 2.0",
      licenseURL(),
      {
          Part{"qwen2.5-7b-q4km-part1", "Qwen 2.5 7B \xE2\x80\x93 Part 1",
               "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 3'993'201'344,
               "dfce12e3862a5283ccfb88221b48480e58745165de856439950d0f22590580db",
               downloadURL("/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/"
                           "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf?download=true")},
          Part{"qwen2.5-7b-q4km-part2", "Qwen 2.5 7B \xE2\x80\x93 Part 2",
               "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 689'872'288,
               "539cf93f78e887edea1c04e2d7d8cdaca9d01dae9c9025bcb8accbe29df3d72a",
               downloadURL("/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/"
                           "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf?download=true")},
      },
  };
  return *definition;
}

const std::vector<ModelMetadata::Definition>& ModelMetadata::requiredDefinitions() {
  // Holds copies, equal to the objects embedding() and qwen7B() return but not the same ones.
  static const std::vector<Definition>* const definitions =
      new std::vector<Definition>{embedding(), qwen7B()};
  return *definitions;
}

const std::vector<ModelMetadata::Part>& ModelMetadata::requiredParts() {
  static const std::vector<Part>* const parts = [] {
    auto* all = new std::vector<Part>();
    for (const Definition& definition : requiredDefinitions()) {
      // Keeps catalogue order: the embedding file, then chat parts 1 and 2.
      all->insert(all->end(), definition.parts.begin(), definition.parts.end());
    }
    return all;
  }();
  return *parts;
}

// Returns a copy, or nothing for a name outside the catalogue.
std::optional<ModelMetadata::Part> ModelMetadata::part(std::string_view filename) {
  for (const Part& candidate : requiredParts()) {
    if (candidate.filename == filename) return candidate;
  }
  return std::nullopt;
}

std::string ModelMetadata::formattedSize(std::int64_t bytes) {
  // Decimal units, as disk sizes are shown: gigabytes from 1,000 MB on with two fraction digits,
  // megabytes below with one; trailing zeros of the fraction are dropped ("1 GB", "0.5 MB").
  const double value = static_cast<double>(bytes);
  // The limit lies below 1e9 because one fraction digit would round 999.95 MB up to 1000. So
  // 999,960,000 bytes becomes "1 GB", while 999,940,000 stays "999.9 MB". The absolute value gives
  // negative counts the same unit.
  const bool gigabytes = std::fabs(value) >= 999'950'000.0;
  char text[64];
  // The buffer is ample: the largest 64-bit count has ten digits before the point in gigabytes.
  const auto written = std::to_chars(text, text + sizeof text, value / (gigabytes ? 1e9 : 1e6),
                                     std::chars_format::fixed, gigabytes ? 2 : 1);
  std::string number(text, written.ptr);
  // Both precisions write a point, so the zeros removed here belong to the fraction: "1.00"
  // becomes "1", and "4.68" is unchanged.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  // Tested after trimming: -10,000 bytes is written as "-0.0", is cut to "-0" and ends as "0 MB".
  if (number == "-0") number = "0";
  return number + (gigabytes ? " GB" : " MB");
}

}  // namespace quorvel
