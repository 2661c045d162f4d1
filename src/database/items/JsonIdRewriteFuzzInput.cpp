/*
 * Runs one text through the payload, id list and tuple rewrites and turns the first broken promise
 * into a message. Each rewrite goes through the same check, which accepts a refusal as invalid
 * input, compares untouched text with the input, and decodes changed text again.
 */
#include "database/items/JsonIdRewriteFuzzInput.h"

#include <array>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "database/items/ItemStore.h"

namespace quorvel {

namespace {

using Shape = ItemStore::StrictJSONContainerShape;

// No target is itself a key that moves: 5 becomes 105, and 105 is not in the map. That is what
// lets a second pass expect nothing to do. The entry from 100 to itself checks that an unchanged
// id is not counted as a replacement.
const ItemStore::ItemIdMap& rewriteFuzzIdMap() {
  static const ItemStore::ItemIdMap map = [] {
    ItemStore::ItemIdMap made;
    for (std::int64_t id = 1; id <= 9; ++id) made[id] = id + 100;
    made[100] = 100;
    return made;
  }();
  return map;
}

// One rewrite: its text or its refusal, with the promises every rewrite keeps.
// whole: the rewrite replaces ids at any depth, so a second one over its result finds none.
std::optional<std::string> checkOneRewrite(std::string_view input, Shape shape, std::string_view name,
                                           bool whole,
                                           const std::function<std::string(std::int64_t&)>& rewrite) {
  std::int64_t count = 0;
  std::string text;
  try {
    text = rewrite(count);
  } catch (const DBWriteError& error) {
    if (error.kind != DBWriteErrorKind::invalidInput)
      return std::string(name) + " refused other than as invalid input";
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(name) + " threw what it does not name: " + error.what();
  }
  if (count < 0) return std::string(name) + " counted below zero";
  // The comparison is by bytes, so parsing and writing the text again is not enough: "[ 20 ]" must
  // not come back as "[20]".
  if (count == 0) {
    if (text != input) return std::string(name) + " changed a text with nothing to replace";
    return std::nullopt;
  }
  nlohmann::json value;
  try {
    value = ItemStore::decodeJSONContainerThrowing(text, shape, "fuzz");
  } catch (const std::exception& error) {
    return std::string(name) + " wrote a text it cannot read back: " + error.what();
  }
  std::int64_t again = 0;
  bool didRewrite = false;
  (void)ItemStore::rewriteJSONValue(value, rewriteFuzzIdMap(), again, didRewrite);
  // The list and tuple rewrites may leave mapped ids in places they do not cover, so the second
  // pass is judged only for whole rewrites.
  if (whole && (again != 0 || didRewrite)) return std::string(name) + " left ids to replace";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkJsonIdRewriteInput(std::string_view input) {
  const ItemStore::ItemIdMap& map = rewriteFuzzIdMap();
  // Every shape is tried on the same input. For "[1]" a refusal under the object shape passes,
  // while the array shape can give "[101]".
  for (const Shape shape : {Shape::array, Shape::object, Shape::arrayOrObject}) {
    if (auto failure = checkOneRewrite(input, shape, "the payload rewrite", true, [&](std::int64_t& count) {
          return ItemStore::rewriteJSONPayloadThrowing(input, shape, map, count, "fuzz");
        }))
      return failure;
  }
  if (auto failure =
          checkOneRewrite(input, Shape::array, "the id list rewrite", false, [&](std::int64_t& count) {
            return ItemStore::rewriteItemIdArrayJSONThrowing(input, map, count, "fuzz");
          }))
    return failure;
  if (auto failure =
          checkOneRewrite(input, Shape::arrayOrObject, "the tuple rewrite", false, [&](std::int64_t& count) {
            return ItemStore::rewriteItemIdTupleJSONThrowing(input, map, count, "fuzz");
          }))
    return failure;
  return std::nullopt;
}

}  // namespace quorvel
