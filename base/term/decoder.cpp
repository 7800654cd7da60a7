#include "base/term/decoder.h"

#include <algorithm>
#include <charconv>

#include "base/text/utf8.h"

namespace nuvrel::base::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyMsg Key(char32_t code, std::uint8_t mods = kModNone) {
  KeyMsg k;
  k.code = code;
  k.mods = mods;
  return k;
}

// A modifier parameter ("1 + bits"); caps and num lock are left out.
std::uint8_t ModsOf(int param) {
  return static_cast<std::uint8_t>(param >= 2 ? (param - 1) & 0x0F : 0);
}

KeyEvent EventOf(int param) {
  if (param == 2) return KeyEvent::kRepeat;
  if (param == 3) return KeyEvent::kRelease;
  return KeyEvent::kPress;
}

// "1;5:3;97" → {{1}, {5, 3}, {97}}; an empty number is 0.
std::vector<std::vector<int>> Fields(std::string_view params) {
  std::vector<std::vector<int>> out(1);
  int v = 0;
  for (char c : params) {
    if (c == ';') {
      out.back().push_back(v);
      out.emplace_back();
      v = 0;
    } else if (c == ':') {
      out.back().push_back(v);
      v = 0;
    } else if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      if (v > 0x10FFFF) v = 0x10FFFF;
    }
  }
  out.back().push_back(v);
  return out;
}

int At(const std::vector<std::vector<int>>& f, std::size_t field, std::size_t sub, int def) {
  if (field >= f.size() || sub >= f[field].size()) return def;
  return f[field][sub];
}

// The key of a code in the kitty and modifyOtherKeys forms.
KeyMsg CodeKey(int code, std::uint8_t mods) {
  switch (code) {
    case 13:
      return Key(kKeyEnter, mods);
    case 9:
      return Key(kKeyTab, mods);
    case 127:
    case 8:
      return Key(kKeyBackspace, mods);
    case 27:
      return Key(kKeyEsc, mods);
    case 32:
      return Key(kKeySpace, mods);
    default:
      return Key(static_cast<char32_t>(code), mods);
  }
}

// A key of one byte or one character with no ESC prefix; 0 while a character
// is incomplete. An invalid byte is used and gives no key.
std::size_t PlainKey(std::string_view b, Msg& out) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c >= 0x80) {
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (b.size() < need) return 0;
    const DecodedRune d = DecodeRune(b);
    if (d.rune == kRuneError && d.width == 1) return 1;
    KeyMsg k = Key(d.rune);
    k.text = std::string(b.substr(0, d.width));
    out = k;
    return d.width;
  }
  KeyMsg k;
  switch (c) {
    case 0x0D:
      k = Key(kKeyEnter);
      break;
    case 0x09:
      k = Key(kKeyTab);
      break;
    case 0x7F:
      k = Key(kKeyBackspace);
      break;
    case 0x1B:
      k = Key(kKeyEsc);
      break;
    case 0x00:
      k = Key(kKeySpace, kModCtrl);
      break;
    case 0x20:
      k = Key(kKeySpace);
      k.text = " ";
      break;
    default:
      if (c < 0x1B) {
        k = Key(U'a' + c - 1, kModCtrl);  // 0x08 is ctrl+h, 0x0A ctrl+j
      } else if (c < 0x20) {
        k = Key(U"\\]^_"[c - 0x1C], kModCtrl);
      } else {
        k = Key(c);
        k.text = std::string(1, static_cast<char>(c));
      }
  }
  out = k;
  return 1;
}

Msg Mouse(std::string_view params, bool release) {
  const auto f = Fields(params);
  const int b = At(f, 0, 0, 0);
  MouseMsg m;
  m.x = std::max(0, At(f, 1, 0, 1) - 1);
  m.y = std::max(0, At(f, 2, 0, 1) - 1);
  if (b & 4) m.mods |= kModShift;
  if (b & 8) m.mods |= kModAlt;
  if (b & 16) m.mods |= kModCtrl;
  if (b & 64) {
    constexpr MouseButton wheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown,
                                     MouseButton::kWheelLeft, MouseButton::kWheelRight};
    m.button = wheel[b & 3];
  } else if (!(b & 128)) {
    constexpr MouseButton buttons[] = {MouseButton::kLeft, MouseButton::kMiddle,
                                       MouseButton::kRight, MouseButton::kNone};
    m.button = buttons[b & 3];
  }
  m.action = release    ? MouseAction::kRelease
             : (b & 32) ? MouseAction::kMotion
                        : MouseAction::kPress;
  return m;
}

// Keys named by the final byte of CSI and SS3 sequences.
bool FinalKey(char final, char32_t& code) {
  switch (final) {
    case 'A':
      code = kKeyUp;
      return true;
    case 'B':
      code = kKeyDown;
      return true;
    case 'C':
      code = kKeyRight;
      return true;
    case 'D':
      code = kKeyLeft;
      return true;
    case 'H':
      code = kKeyHome;
      return true;
    case 'F':
      code = kKeyEnd;
      return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      code = kKeyF1 + static_cast<char32_t>(final - 'P');
      return true;
    default:
      return false;
  }
}

// Keys of "CSI n ~".
bool TildeKey(int n, char32_t& code) {
  switch (n) {
    case 1:
    case 7:
      code = kKeyHome;
      return true;
    case 2:
      code = kKeyInsert;
      return true;
    case 3:
      code = kKeyDelete;
      return true;
    case 4:
    case 8:
      code = kKeyEnd;
      return true;
    case 5:
      code = kKeyPgUp;
      return true;
    case 6:
      code = kKeyPgDown;
      return true;
    default:
      break;
  }
  if (n >= 11 && n <= 15) {
    code = kKeyF1 + static_cast<char32_t>(n - 11);
  } else if (n >= 17 && n <= 21) {
    code = kKeyF1 + 5 + static_cast<char32_t>(n - 17);
  } else if (n == 23 || n == 24) {
    code = kKeyF1 + 10 + static_cast<char32_t>(n - 23);
  } else {
    return false;
  }
  return true;
}

std::string PasteText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

std::string KeyMsg::String() const {
  static constexpr std::string_view kNames[] = {"up",  "down", "right",  "left",   "home",
                                                "end", "pgup", "pgdown", "insert", "delete"};
  std::string name;
  switch (code) {
    case kKeyEnter:
      name = "enter";
      break;
    case kKeyTab:
      name = "tab";
      break;
    case kKeyBackspace:
      name = "backspace";
      break;
    case kKeyEsc:
      name = "esc";
      break;
    case kKeySpace:
      name = "space";
      break;
    default:
      if (code >= kKeyUp && code <= kKeyDelete) {
        name = kNames[code - kKeyUp];
      } else if (code >= kKeyF1 && code < kKeyF1 + 12) {
        name = "f" + std::to_string(code - kKeyF1 + 1);
      } else {
        if (!text.empty() && (mods & ~kModShift) == 0) return text;
        AppendRune(name, code);
      }
  }
  std::string out;
  if (mods & kModCtrl) out += "ctrl+";
  if (mods & kModAlt) out += "alt+";
  if (mods & kModShift) out += "shift+";
  if (mods & kModSuper) out += "super+";
  return out + name;
}

std::vector<Msg> Decoder::Feed(std::string_view bytes) {
  paste_paused_ = false;
  buf_ += bytes;
  std::vector<Msg> out;
  if (start_keyed_ > 0) {
    // A pause made keys of a paste's first bytes; the rest of its start
    // marker still opens the paste (nobody types "[200~").
    const std::string_view rest = kPasteStart.substr(start_keyed_);
    if (buf_.starts_with(rest)) {
      buf_.erase(0, rest.size());
      in_paste_ = true;
    } else if (rest.starts_with(buf_)) {
      return out;
    }
    start_keyed_ = 0;
  }
  if (after_paste_ && !in_paste_) {
    // The burst after a paste: an end marker in it with no start before it
    // proves the paste went on (a pause fell right behind an end marker the
    // text carries), so all up to it is the paste; without one, its keys are
    // typed once it ends.
    const std::size_t end = buf_.find(kPasteEnd);
    const std::size_t start = buf_.find(kPasteStart);
    if (end < start) {
      in_paste_ = true;
    } else if (start == std::string::npos) {
      return out;
    }
    after_paste_ = false;
  }
  if (!in_paste_) out = Decode();
  // A paste, and everything after its start, waits for the input to pause.
  if (in_paste_) {
    for (Msg& m : TakeOverflow()) out.push_back(std::move(m));
  }
  return out;
}

Decoder::Wait Decoder::Waiting() const {
  if (paste_paused_) return Wait::kPaste;
  return in_paste_ || !buf_.empty() ? Wait::kPause : Wait::kNothing;
}

std::vector<Msg> Decoder::Decode() {
  std::vector<Msg> out;
  std::size_t pos = 0;
  while (pos < buf_.size() && !in_paste_) {
    Msg msg;
    const std::size_t used = DecodeOne(std::string_view(buf_).substr(pos), msg);
    if (used == 0) break;
    if (!msg.Empty()) out.push_back(std::move(msg));
    pos += used;
  }
  buf_.erase(0, pos);
  return out;
}

std::vector<Msg> Decoder::TakeOverflow() {
  if (buf_.size() <= paste_hold_) return {};
  // What may be an end marker at the tail stays held: a pause right behind
  // it ends the paste.
  std::size_t cut = buf_.size() > kPasteEnd.size() ? buf_.size() - kPasteEnd.size() : 0;
  // A character, and a CR LF pair, stay whole.
  while (cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80) --cut;
  if (cut > 0 && buf_[cut - 1] == '\r') --cut;
  if (cut == 0) return {};
  std::vector<Msg> out{PasteMsg{PasteText(std::string_view(buf_).substr(0, cut))}};
  buf_.erase(0, cut);
  return out;
}

std::vector<Msg> Decoder::Timeout() {
  std::vector<Msg> out;
  if (in_paste_) {
    // A terminal writes a paste in one go, its end marker last, so a pause
    // comes right behind its own end. Any end with input after it in the
    // same burst is one the pasted text carries (planted to type keys after
    // it), and so is every start: all of it is text. A paste that pauses
    // anywhere else (a slow link, a stalled ssh) goes on, and what arrives
    // later is still the paste, never keys.
    if (!buf_.ends_with(kPasteEnd)) {
      paste_paused_ = true;
      return out;
    }
    buf_.resize(buf_.size() - kPasteEnd.size());
    if (!buf_.empty()) out.push_back(PasteMsg{PasteText(buf_)});
    buf_.clear();
    in_paste_ = false;
    paste_paused_ = false;
    after_paste_ = true;
    return out;
  }
  after_paste_ = false;
  start_keyed_ = 0;
  out = Decode();
  if (buf_.empty()) return out;
  if (kPasteStart.starts_with(buf_)) {
    // Input that pauses inside a paste's start marker: "ESC [ 2" and longer
    // mean nothing else and wait as a paste does; ESC and "ESC [" are keys
    // at a pause, but the marker's rest may still follow them.
    if (buf_.size() > 2) {
      paste_paused_ = true;
      return out;
    }
    start_keyed_ = buf_.size();
  }
  if (buf_[0] == kEsc) {
    Msg key;
    const std::string_view rest = std::string_view(buf_).substr(1);
    if (rest.empty()) {
      out.push_back(Key(kKeyEsc));
    } else if (PlainKey(rest, key) == rest.size() && key.Is<KeyMsg>()) {
      KeyMsg k = *key.As<KeyMsg>();
      k.mods |= kModAlt;
      k.text.clear();
      out.push_back(k);
    }
  }
  buf_.clear();
  return out;
}

std::vector<Msg> Decoder::PasteStalled() {
  // A start marker with no end (text pasted where the terminal does not
  // bracket, a log or a recording) must not swallow the keys for good; an
  // unfinished start marker is dropped as any unfinished sequence is.
  std::vector<Msg> out;
  if (in_paste_ && !buf_.empty()) out.push_back(PasteMsg{PasteText(buf_)});
  buf_.clear();
  in_paste_ = false;
  paste_paused_ = false;
  after_paste_ = false;
  return out;
}

std::size_t Decoder::DecodeOne(std::string_view b, Msg& out) {
  if (b[0] != kEsc) return PlainKey(b, out);
  if (b.size() == 1) return 0;
  switch (b[1]) {
    case '[':
      return DecodeCSI(b, out);
    case 'O':
      return DecodeSS3(b, out);
    case ']': {
      const std::size_t bel = b.find('\a', 2);
      const std::size_t st = b.find("\x1b\\", 2);
      const std::size_t end = std::min(bel, st);
      if (end == std::string_view::npos) return 0;
      const std::string_view body = b.substr(2, end - 2);
      if (body.starts_with("11;")) {
        if (auto c = ParseXColor(body.substr(3))) out = BackgroundColorMsg{*c};
      }
      return end + (end == bel ? 1 : 2);
    }
    case kEsc:
      out = Key(kKeyEsc);
      return 1;
    default: {
      // ESC before a key is that key with alt.
      Msg key;
      const std::size_t used = PlainKey(b.substr(1), key);
      if (used == 0) return 0;
      if (const KeyMsg* k = key.As<KeyMsg>()) {
        KeyMsg alt = *k;
        alt.mods |= kModAlt;
        alt.text.clear();
        out = alt;
      }
      return 1 + used;
    }
  }
}

std::size_t Decoder::DecodeCSI(std::string_view b, Msg& out) {
  std::size_t i = 2;
  while (i < b.size() && b[i] >= 0x30 && b[i] <= 0x3F) ++i;
  while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) ++i;
  if (i == b.size()) return 0;
  if (b[i] < 0x40 || b[i] > 0x7E) return i;  // broken: dropped up to the stray byte
  const std::string_view params = b.substr(2, i - 2);
  const char final = b[i];
  const std::size_t len = i + 1;

  if (final == '~' && params == "200") {
    in_paste_ = true;
    return len;
  }
  if (params.starts_with('<')) {
    if (final == 'M' || final == 'm') out = Mouse(params.substr(1), final == 'm');
    return len;
  }
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return len;  // private replies

  const auto f = Fields(params);
  const std::uint8_t mods = ModsOf(At(f, 1, 0, 1));
  const KeyEvent event = EventOf(At(f, 1, 1, 1));
  KeyMsg k;
  char32_t code = 0;
  if (final == 'u') {
    const int c = At(f, 0, 0, 0);
    if (c >= 0xE000 && c <= 0xF8FF) return len;  // kitty's own function-key codes
    k = CodeKey(c, mods);
    if (f.size() > 2) {
      for (int r : f[2]) {
        if (r > 0) AppendRune(k.text, static_cast<char32_t>(r));
      }
    }
  } else if (final == '~') {
    const int n = At(f, 0, 0, 0);
    if (n == 27) {
      k = CodeKey(At(f, 2, 0, 0), mods);  // modifyOtherKeys: CSI 27 ; mods ; code ~
    } else if (TildeKey(n, code)) {
      k = Key(code, mods);
    } else {
      return len;
    }
  } else if (final == 'Z') {
    k = Key(kKeyTab, static_cast<std::uint8_t>(mods | kModShift));
  } else if (final == 'I' && params.empty()) {
    out = FocusMsg{};
    return len;
  } else if (final == 'O' && params.empty()) {
    out = BlurMsg{};
    return len;
  } else if (FinalKey(final, code)) {
    k = Key(code, mods);
  } else {
    return len;
  }
  k.event = event;
  out = k;
  return len;
}

std::size_t Decoder::DecodeSS3(std::string_view b, Msg& out) {
  std::size_t i = 2;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
  if (i == b.size()) return 0;
  int mod = 1;
  std::from_chars(b.data() + 2, b.data() + i, mod);
  char32_t code = 0;
  if (b[i] == 'M') {
    code = kKeyEnter;
  } else if (!FinalKey(b[i], code)) {
    // Not a key of SS3: ESC O was alt+O.
    out = Key(U'O', kModAlt);
    return 2;
  }
  out = Key(code, ModsOf(mod));
  return i + 1;
}

}  // namespace nuvrel::base::term
