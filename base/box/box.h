#pragma once
// An optional value kept behind a pointer: eight bytes when absent, the
// value's own size only when present. Records with many optional parts, of
// which any one instance uses one or two (an event's protocol views, a
// message part's payloads), are held by the thousand in a long session; as
// std::optional every absent part still took its full size in each of them.
// Copies are deep, as with std::optional, and the interface is the subset of
// std::optional the records use, so a field can change type without its
// readers changing.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuvrel::base {

template <class T>
class Box {
  // What converts to the value itself rather than to a box or an optional.
  template <class U>
  static constexpr bool kValueLike = !std::is_same_v<std::remove_cvref_t<U>, Box> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

 public:
  using value_type = T;

  Box() noexcept = default;
  Box(std::nullopt_t) noexcept {}  // NOLINT: implicit, as std::optional
  template <class U = T>
    requires(kValueLike<U> && std::is_constructible_v<T, U>)
  Box(U&& value) : ptr_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT
  Box(const std::optional<T>& value) {  // NOLINT
    if (value) ptr_ = std::make_unique<T>(*value);
  }
  Box(std::optional<T>&& value) {  // NOLINT
    if (value) ptr_ = std::make_unique<T>(std::move(*value));
  }
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&& other) noexcept = default;
  ~Box() = default;

  Box& operator=(const Box& other) {
    if (this != &other) {
      if (!other.ptr_) {
        ptr_.reset();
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
    ptr_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *ptr_;
  }
  void reset() noexcept { ptr_.reset(); }
  void swap(Box& other) noexcept { ptr_.swap(other.ptr_); }

  bool has_value() const noexcept { return ptr_ != nullptr; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  T& operator*() & { return *ptr_; }
  const T& operator*() const& { return *ptr_; }
  T&& operator*() && { return std::move(*ptr_); }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ptr_ ? *ptr_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ptr_ ? std::move(*ptr_) : static_cast<T>(std::forward<U>(fallback));
  }

  // For readers that take a std::optional.
  operator std::optional<T>() const& {  // NOLINT: implicit on purpose
    return ptr_ ? std::optional<T>(*ptr_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT
    return ptr_ ? std::optional<T>(std::move(*ptr_)) : std::nullopt;
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }
  friend bool operator==(const Box& a, std::nullopt_t) noexcept { return !a.ptr_; }

 private:
  template <class U>
  void assign(U&& value) {
    if (ptr_) {
      *ptr_ = std::forward<U>(value);
    } else {
      ptr_ = std::make_unique<T>(std::forward<U>(value));
    }
  }
  T* checked() const {
    if (!ptr_) throw std::bad_optional_access();
    return ptr_.get();
  }

  std::unique_ptr<T> ptr_;
};

}  // namespace nuvrel::base
