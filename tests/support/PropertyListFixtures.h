// Property-list documents for tests: XML written out by hand, and its binary form made by the
// property-list library the program reads them with, so that both formats reach the reader.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing_support {

// A whole XML document around the body (one top-level element).
inline std::string xmlPropertyList(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// The binary form of a tree built with libplist, which is freed.
inline std::string binaryPropertyList(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  std::free(bytes);
  return binary;
}

// The binary form of an XML document.
inline std::string binaryPropertyList(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (root == nullptr) throw std::runtime_error("fixture is not a property list");
  return binaryPropertyList(root);
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace quorvel::testing_support
