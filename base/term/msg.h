#pragma once
// Messages of a terminal program: a type-erased value with typed access, and
// the input, size and colour events the framework itself produces.

#include <any>
#include <cstdint>
#include <string>
#include <utility>

#include "base/term/style/color.h"
#include "base/term/style/profile.h"
#include "base/time/time.h"

namespace nuvrel::base::term {

// Any copyable value; `As<T>()` is non-null only when it holds a T.
class Msg {
 public:
  Msg() = default;
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Msg>) Msg(T value) : value_(std::move(value)) {}

  bool Empty() const { return !value_.has_value(); }
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::any value_;
};

// Modifier bits as the terminal reports them (the modifier parameter less 1).
enum Mod : std::uint8_t {
  kModNone = 0,
  kModShift = 1,
  kModAlt = 2,
  kModCtrl = 4,
  kModSuper = 8,
};

enum class KeyEvent { kPress, kRepeat, kRelease };

// Key codes: a character's own code point, or one of these for keys that have
// none (in the private-use area, where no typed text lives).
inline constexpr char32_t kKeyEnter = 0x0D;
inline constexpr char32_t kKeyTab = 0x09;
inline constexpr char32_t kKeyBackspace = 0x7F;
inline constexpr char32_t kKeyEsc = 0x1B;
inline constexpr char32_t kKeySpace = 0x20;
inline constexpr char32_t kKeyUp = 0xE000;
inline constexpr char32_t kKeyDown = 0xE001;
inline constexpr char32_t kKeyRight = 0xE002;
inline constexpr char32_t kKeyLeft = 0xE003;
inline constexpr char32_t kKeyHome = 0xE004;
inline constexpr char32_t kKeyEnd = 0xE005;
inline constexpr char32_t kKeyPgUp = 0xE006;
inline constexpr char32_t kKeyPgDown = 0xE007;
inline constexpr char32_t kKeyInsert = 0xE008;
inline constexpr char32_t kKeyDelete = 0xE009;
inline constexpr char32_t kKeyF1 = 0xE010;  // F1 … F12 follow in order

struct KeyMsg {
  char32_t code = 0;
  std::string text;  // what the key types, when it types something
  std::uint8_t mods = kModNone;
  KeyEvent event = KeyEvent::kPress;
  // When the program read it from the terminal; zero when it came from
  // elsewhere. Not part of the key.
  Time read_at{};

  // "enter", "ctrl+c", "shift+tab", "ctrl+alt+v", "a", "A", "é": modifiers in
  // the order ctrl, alt, shift, super; a key that types text with no modifier
  // but shift is named by its text.
  std::string String() const;
  bool operator==(const KeyMsg& o) const {
    return code == o.code && text == o.text && mods == o.mods && event == o.event;
  }
};

// A bracketed paste as one message; line ends are "\n".
struct PasteMsg {
  std::string text;
  Time read_at{};  // when its last part was read; zero when it came from elsewhere
};

enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight
};
enum class MouseAction { kPress, kRelease, kMotion };

struct MouseMsg {
  int x = 0, y = 0;  // cells from 0 at the top left
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  std::uint8_t mods = kModNone;
  bool operator==(const MouseMsg&) const = default;
};

struct FocusMsg {};
struct BlurMsg {};
struct BackgroundColorMsg {
  Color color;
};
struct WindowSizeMsg {
  int width = 0, height = 0;
};
struct ColorProfileMsg {
  Profile profile = Profile::kUnknown;
};
struct QuitMsg {};

}  // namespace nuvrel::base::term
