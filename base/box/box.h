#pragma once
// An optional value kept behind a pointer: eight bytes when absent, the
// value's own size only when present. Records with many optional parts, of
// which any one instance uses one or two (an event's protocol views, a
// message part's payloads), are held by the thousand in a long session; as
// std::optional every absent part still took its full size in each of them.
// The interface is the subset of std::optional the records use, so a field
// can change type without its readers changing.
//
// Box copies deeply, as std::optional does. SharedBox lets its copies share
// one value until one of them is changed (copy on write), for a part most
// records repeat (an event's scope is the same for every event of a turn):
// reading never copies, and any access that could change the value first
// gives the box a value of its own. A reference taken for changing the value
// must therefore not be held across a copy of its box.

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuvrel::base {

template <class T, bool kShared>
class BasicBox {
  using Box = BasicBox;
  using Ptr = std::conditional_t<kShared, std::shared_ptr<T>, std::unique_ptr<T>>;

  // What converts to the value itself rather than to a box or an optional.
  template <class U>
  static constexpr bool kValueLike = !std::is_same_v<std::remove_cvref_t<U>, Box> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

 public:
  using value_type = T;

  BasicBox() noexcept = default;
  BasicBox(std::nullopt_t) noexcept {}  // NOLINT: implicit, as std::optional
  template <class U = T>
    requires(kValueLike<U> && std::is_constructible_v<T, U>)
  BasicBox(U&& value) : ptr_(Make(std::forward<U>(value))) {}  // NOLINT
  BasicBox(const std::optional<T>& value) {  // NOLINT
    if (value) ptr_ = Make(*value);
  }
  BasicBox(std::optional<T>&& value) {  // NOLINT
    if (value) ptr_ = Make(std::move(*value));
  }
  BasicBox(const BasicBox& other) : ptr_(Copy(other.ptr_)) {}
  BasicBox(BasicBox&& other) noexcept = default;
  ~BasicBox() = default;

  Box& operator=(const Box& other) {
    if (this != &other) {
      if (!other.ptr_) {
        ptr_.reset();
      } else if constexpr (kShared) {
        ptr_ = other.ptr_;
      } else {
        assign(*other.ptr_);
      }
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  Box& operator=(std::nullopt_t) noexcept {
    ptr_.reset();
    return *this;
  }
  Box& operator=(const std::optional<T>& value) {
    if (value) {
      assign(*value);
    } else {
      ptr_.reset();
    }
    return *this;
  }
  Box& operator=(std::optional<T>&& value) {
    if (value) {
      assign(std::move(*value));
    } else {
      ptr_.reset();
    }
    return *this;
  }
  template <class U = T>
    requires(kValueLike<U> && std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>)
  Box& operator=(U&& value) {
    assign(std::forward<U>(value));
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    ptr_ = Make(std::forward<Args>(args)...);
    return *ptr_;
  }
  void reset() noexcept { ptr_.reset(); }
  void swap(Box& other) noexcept { ptr_.swap(other.ptr_); }

  bool has_value() const noexcept { return ptr_ != nullptr; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  T& operator*() & { return *own(); }
  const T& operator*() const& { return *ptr_; }
  T&& operator*() && { return std::move(*own()); }
  T* operator->() { return own(); }
  const T* operator->() const { return ptr_.get(); }

  T& value() & { return *checked(own()); }
  const T& value() const& { return *checked(ptr_.get()); }
  T&& value() && { return std::move(*checked(own())); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ptr_ ? *ptr_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ptr_ ? std::move(*own()) : static_cast<T>(std::forward<U>(fallback));
  }

  // For readers that take a std::optional.
  operator std::optional<T>() const& {  // NOLINT: implicit on purpose
    return ptr_ ? std::optional<T>(*ptr_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT
    return ptr_ ? std::optional<T>(std::move(*own())) : std::nullopt;
  }

  // Whether this box and `other` hold the very same value (SharedBox copies
  // do until one of them changes it).
  bool SharesWith(const BasicBox& other) const noexcept {
    return ptr_ != nullptr && ptr_ == other.ptr_;
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }
  friend bool operator==(const Box& a, std::nullopt_t) noexcept { return !a.ptr_; }

 private:
  template <class... Args>
  static Ptr Make(Args&&... args) {
    if constexpr (kShared) {
      return std::make_shared<T>(std::forward<Args>(args)...);
    } else {
      return std::make_unique<T>(std::forward<Args>(args)...);
    }
  }
  static Ptr Copy(const Ptr& other) {
    if constexpr (kShared) {
      return other;
    } else {
      return other ? Make(*other) : nullptr;
    }
  }
  // The value for changing: this box's alone (copied first if shared).
  T* own() {
    if constexpr (kShared) {
      if (ptr_ && ptr_.use_count() > 1) {
        ptr_ = Make(std::as_const(*ptr_));
      } else {
        // Orders this change after what the last other holder did with it.
        std::atomic_thread_fence(std::memory_order_acquire);
      }
    }
    return ptr_.get();
  }
  template <class U>
  void assign(U&& value) {
    bool alone = ptr_ != nullptr;
    if constexpr (kShared) alone = alone && ptr_.use_count() == 1;
    if (alone) {
      *own() = std::forward<U>(value);
    } else {
      ptr_ = Make(std::forward<U>(value));
    }
  }
  static T* checked(T* value) {
    if (value == nullptr) throw std::bad_optional_access();
    return value;
  }

  Ptr ptr_;
};

template <class T>
using Box = BasicBox<T, false>;
template <class T>
using SharedBox = BasicBox<T, true>;

}  // namespace nuvrel::base
