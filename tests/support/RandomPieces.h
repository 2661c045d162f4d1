// Texts made of given pieces, for the tests that compare a one-pass reading with the regular
// expression it replaces: a few pieces at a time bring every way the pieces can meet, and a fixed
// seed makes each run read the same texts.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::testing_support {

// Up to `most` pieces (at least one) chosen at random, joined.
inline std::string randomPieces(std::mt19937& random, std::span<const std::string_view> pieces,
                                std::size_t most) {
  std::uniform_int_distribution<std::size_t> count(1, most);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
  return text;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace quorvel::testing_support
