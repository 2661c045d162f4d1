// Whether a property list's bytes are fit to hand to the property-list library, read before it
// sees them. The library reads a binary list recursively, copying an object at every reference to
// it, and frees every tree recursively: a list nested a hundred thousand levels deep overflows the
// stack, and a few dozen bytes of objects that name the next one twice expand to gigabytes. Used by
// PropertyList::parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel {

// Objects counted once for every reference to them may be at most this many times the bytes, and
// the text and data they copy at most kPropertyListCopiedBytesFactor times, or
// kPropertyListCopiedBytesFloor, whichever is more: every reference takes a byte of its own, so
// only a list that names containers more than once can pass the first, and only one that repeats
// long texts very often the second. The floor lets a small list name one text many times, as
// writers that share equal texts do, at a cost no list can multiply.
inline constexpr std::uint64_t kPropertyListObjectsPerByte = 1;
inline constexpr std::uint64_t kPropertyListCopiedBytesFactor = 16;
inline constexpr std::uint64_t kPropertyListCopiedBytesFloor = 4 * 1024 * 1024;

// False when the list is certainly refused by the reader or would pass what it can hold: a binary
// list whose reachable objects are malformed, refer to themselves, nest deeper than maxDepth below
// the top object, or pass the bounds above; an XML list whose array and dict elements could nest
// deeper than maxDepth + 1 (counted generously: an opening tag counts wherever it stands but in a
// comment, a closing one only outside comments, CDATA, processing instructions, declarations and
// attribute values). True for anything else, which the library
// then reads or refuses itself. Linear in the size, without recursion.
bool propertyListWithinBounds(std::span<const std::uint8_t> bytes, int maxDepth);

}  // namespace quorvel
