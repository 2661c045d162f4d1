// A binary min-heap over an array laid out as an implicit tree (children of i at 2i+1 and 2i+2),
// ordered by a predicate that says whether its first argument belongs above its second. Dense
// retrieval keeps its best candidates in one, with the lowest kept score at the root, so memory stays
// bounded by the limit whatever the number of chunks scanned. Private to the chunk store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::detail {

template <class T, class AreSorted>
class MinHeap {
 public:
  explicit MinHeap(AreSorted areSorted) : areSorted_(std::move(areSorted)) {}

  void reserveCapacity(std::int64_t count) {
    elements_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  }
  std::size_t count() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }

  // The root, or nothing when empty; valid until the heap next changes.
  const T* peek() const { return elements_.empty() ? nullptr : &elements_.front(); }

  void insert(T element) {
    elements_.push_back(std::move(element));
    siftUp(elements_.size() - 1);
  }

  std::optional<T> removeMin() {
    if (elements_.empty()) return std::nullopt;
    if (elements_.size() == 1) {
      T only = std::move(elements_.back());
      elements_.pop_back();
      return only;
    }
    T root = std::move(elements_.front());
    elements_.front() = std::move(elements_.back());
    elements_.pop_back();
    siftDown(0);
    return root;
  }

  // A stable sort of the heap's array, so elements the predicate cannot tell apart keep the order
  // the array holds them in.
  template <class By>
  std::vector<T> sortedDescending(By by) const {
    std::vector<T> sorted = elements_;
    std::stable_sort(sorted.begin(), sorted.end(), by);
    return sorted;
  }

  // The array as the tree lays it out, for checks of the heap property.
  const std::vector<T>& elements() const { return elements_; }

 private:
  void siftUp(std::size_t index) {
    while (index > 0) {
      const std::size_t parent = (index - 1) / 2;
      if (!areSorted_(elements_[index], elements_[parent])) return;
      std::swap(elements_[index], elements_[parent]);
      index = parent;
    }
  }

  void siftDown(std::size_t index) {
    const std::size_t size = elements_.size();
    while (true) {
      const std::size_t left = 2 * index + 1;
      const std::size_t right = left + 1;
      std::size_t chosen = index;
      if (left < size && areSorted_(elements_[left], elements_[chosen])) chosen = left;
      if (right < size && areSorted_(elements_[right], elements_[chosen])) chosen = right;
      if (chosen == index) return;
      std::swap(elements_[index], elements_[chosen]);
      index = chosen;
    }
  }

  std::vector<T> elements_;
  AreSorted areSorted_;
};

}  // namespace quorvel::detail
