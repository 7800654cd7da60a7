#pragma once
// Go-style formatting: Sprintf and Errorf with Go's fmt verbs, flags, width and
// precision, so message formats written for Go read the same here.
//
// Verbs: %v %s %d %q %x %X %t %c %U %b %o %O %e %E %f %F %g %G %T %w %%.
// Flags: '-' '+' '#' '0' ' ', width and precision (also '*'). Wrong or missing
// arguments print as Go prints them: %!d(string=hi), %!s(MISSING),
// %!(EXTRA int=1).
//
// Arguments: strings (std::string, std::string_view, const char*), bool, every
// integer type (char is a byte, "uint8"), float and double, Error, enums,
// ranges of those (%v -> [a b]), maps (%v -> map[a:1 b:2], keys sorted), and
// any type with an ADL-visible `std::string GoString(const T&)`, which is used
// for %v %s %q %x %X (an enum with GoString still prints its number for %d).

#include <array>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Go's strconv.Quote: a double-quoted literal with Go escapes; printable UTF-8
// is kept, invalid bytes become \xNN.
std::string Quote(std::string_view s);

namespace strfmt_internal {

struct Arg;
// Lists hand out their elements; maps hand out key, value, key, value, ...
using ExpandFn = void (*)(const void* obj, std::vector<Arg>& out);
using TextFn = std::string (*)(const void* obj);
using TypeNameFn = std::string (*)();

enum class Kind : unsigned char {
  kNil,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kError,
  kStringer,
  kList,
  kMap
};

// One argument, erased to what the formatter needs. It refers to the caller's
// value and lives only for the duration of one Sprintf/Errorf call.
struct Arg {
  Kind kind = Kind::kNil;
  bool float32 = false;     // shortest float output uses float precision
  bool bytes = false;       // list of bytes: %s %q %x print it as a string
  bool has_number = false;  // a stringer enum: numeric verbs print the number
  bool is_signed = false;   // how `bits` reads as a number
  bool flag = false;        // kBool value
  std::uint64_t bits = 0;   // integer value (two's complement when signed)
  double real = 0;
  std::string_view str;
  const void* obj = nullptr;  // Error, container or stringer object
  ExpandFn expand = nullptr;
  TextFn text = nullptr;
  TypeNameFn type_name = nullptr;
};

std::string Format(std::string_view format, std::span<const Arg> args);
Error FormatError(std::string_view format, std::span<const Arg> args);

template <typename T>
concept HasGoString = requires(const T& v) {
  { GoString(v) } -> std::convertible_to<std::string>;
};

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  std::begin(m);
  std::end(m);
};

template <typename T>
concept ListLike = requires(const T& c) {
  std::begin(c);
  std::end(c);
};

template <typename T>
using ElemOf = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;

template <typename T>
constexpr bool kIsByte =
    std::is_same_v<T, char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, std::byte>;

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsByte<T>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";
  } else if constexpr (std::is_integral_v<T>) {
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return name;
    return name + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (HasGoString<T>) {
    return "object";
  } else if constexpr (StringLike<T>) {
    return "string";
  } else if constexpr (MapLike<T>) {
    return "map[" + TypeName<std::remove_cv_t<typename T::key_type>>() + "]" +
           TypeName<std::remove_cv_t<typename T::mapped_type>>();
  } else if constexpr (ListLike<T>) {
    return "[]" + TypeName<ElemOf<T>>();
  } else {
    return "?";
  }
}

template <typename T>
Arg MakeArg(const T& v);

template <typename C>
void ExpandList(const void* obj, std::vector<Arg>& out) {
  // Elements are referred to, not copied, so they must outlive the loop.
  static_assert(std::is_reference_v<decltype(*std::begin(std::declval<const C&>()))> ||
                    std::is_arithmetic_v<ElemOf<C>>,
                "Sprintf: a range argument must yield references to its elements");
  for (const auto& e : *static_cast<const C*>(obj)) out.push_back(MakeArg(e));
}

template <typename M>
void ExpandMap(const void* obj, std::vector<Arg>& out) {
  for (const auto& [k, v] : *static_cast<const M*>(obj)) {
    out.push_back(MakeArg(k));
    out.push_back(MakeArg(v));
  }
}

template <typename T>
std::string StringerText(const void* obj) {
  return std::string(GoString(*static_cast<const T*>(obj)));
}

template <typename T>
void SetNumber(Arg& a, T v) {
  a.is_signed = std::is_signed_v<T> && !kIsByte<T>;
  if constexpr (kIsByte<T>) {
    a.bits = static_cast<unsigned char>(v);
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    a.is_signed = true;
    a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    a.bits = static_cast<std::uint64_t>(v);
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  a.type_name = &TypeName<T>;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = v ? Kind::kError : Kind::kNil;
    a.obj = &v;
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.flag = v;
  } else if constexpr (std::is_same_v<T, std::byte>) {
    a.kind = Kind::kUint;
    a.bits = static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    SetNumber(a, v);
    a.kind = a.is_signed ? Kind::kInt : Kind::kUint;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kFloat;
    a.real = static_cast<double>(v);
    a.float32 = sizeof(T) == sizeof(float);
  } else if constexpr (std::is_enum_v<T>) {
    SetNumber(a, static_cast<std::underlying_type_t<T>>(v));
    a.kind = a.is_signed ? Kind::kInt : Kind::kUint;
    if constexpr (HasGoString<T>) {
      a.kind = Kind::kStringer;
      a.has_number = true;
      a.obj = &v;
      a.text = &StringerText<T>;
    }
  } else if constexpr (HasGoString<T>) {
    a.kind = Kind::kStringer;
    a.obj = &v;
    a.text = &StringerText<T>;
  } else if constexpr (std::is_pointer_v<T> && StringLike<T>) {
    // A null C string has no text; it prints as a nil value does.
    if (v != nullptr) {
      a.kind = Kind::kString;
      a.str = std::string_view(v);
    }
  } else if constexpr (StringLike<T>) {
    a.kind = Kind::kString;
    a.str = std::string_view(v);
  } else if constexpr (MapLike<T>) {
    a.kind = Kind::kMap;
    a.obj = &v;
    a.expand = &ExpandMap<T>;
  } else if constexpr (ListLike<T>) {
    a.kind = Kind::kList;
    a.obj = &v;
    a.expand = &ExpandList<T>;
    a.bytes = kIsByte<ElemOf<T>>;
  } else {
    static_assert(sizeof(T) == 0,
                  "Sprintf: unsupported argument type; define std::string GoString(const T&)");
  }
  return a;
}

}  // namespace strfmt_internal

// Go's fmt.Sprintf. `%w` prints the error's text like %v.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<strfmt_internal::Arg, sizeof...(Args)> list{strfmt_internal::MakeArg(args)...};
  return strfmt_internal::Format(format, list);
}

// Go's fmt.Errorf: an Error with the formatted text that wraps every non-nil
// Error given to a %w verb, so Is() finds them.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<strfmt_internal::Arg, sizeof...(Args)> list{strfmt_internal::MakeArg(args)...};
  return strfmt_internal::FormatError(format, list);
}

}  // namespace nuvrel::base
