// The weak liveness handle of an object that queued work and timers hold instead of the object: a
// shared pointer to the object's own address, which the object drops when it goes, so that work
// arriving later finds nothing to act on.
#pragma once

#include <memory>
#include <type_traits>

namespace quorvel::platform {

// The object, or nullptr once it is gone.
template <class Pointer>
std::remove_const_t<Pointer> aliveObject(const std::weak_ptr<Pointer>& weak) {
  const std::shared_ptr<Pointer> alive = weak.lock();
  return alive ? *alive : nullptr;
}

}  // namespace quorvel::platform
