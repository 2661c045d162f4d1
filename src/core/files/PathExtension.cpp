/*
 * Cuts names and extensions out of a path as views into the caller's text, so a result is valid
 * only as long as that text. Both extension functions take the last component first and share one
 * dot rule, which keeps stem and extension consistent.
 */
#include "core/files/PathExtension.h"

namespace quorvel {

namespace {

// Where the extension's dot is in a file name, or npos.
std::size_t extensionDot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".md", "a." and "README" all have no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string_view lastPathComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view pathExtension(std::string_view path) {
  const std::string_view name = lastPathComponent(path);
  const std::size_t dot = extensionDot(name);
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view lastPathComponentWithoutExtension(std::string_view path) {
  const std::string_view name = lastPathComponent(path);
  // With no extension the length is npos, which keeps the whole name.
  return name.substr(0, extensionDot(name));
}

}  // namespace quorvel
