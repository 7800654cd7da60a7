#pragma once
// Lazy, producer-driven sequences: the producer hands each item to the
// consumer's callback and stops as soon as the callback returns false.

#include <functional>
#include <vector>

namespace nuvrel::base {

template <typename T>
using Yield = std::function<bool(T)>;

template <typename T>
using Seq = std::function<void(const Yield<T>&)>;

template <typename A, typename B>
using Yield2 = std::function<bool(A, B)>;

template <typename A, typename B>
using Seq2 = std::function<void(const Yield2<A, B>&)>;

// A sequence over a list's items, in order.
template <typename T>
Seq<T> SeqOf(std::vector<T> items) {
  return [items = std::move(items)](const Yield<T>& yield) {
    for (const T& item : items) {
      if (!yield(item)) return;
    }
  };
}

// Drains a sequence into a list.
template <typename T>
std::vector<T> Collect(const Seq<T>& seq) {
  std::vector<T> out;
  seq([&out](T item) {
    out.push_back(std::move(item));
    return true;
  });
  return out;
}

}  // namespace nuvrel::base
