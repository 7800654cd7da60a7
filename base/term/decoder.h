#pragma once
// The terminal's input bytes as messages: keys (legacy, SS3, kitty CSI-u and
// modifyOtherKeys forms), bracketed pastes, SGR mouse reports, focus changes
// and background-colour replies. Pure: fed bytes, it answers messages, and a
// caller's timer resolves what a pause leaves unfinished.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/msg.h"

namespace nuvrel::base::term {

class Decoder {
 public:
  // What held bytes wait for before they mean something.
  enum class Wait {
    kNothing,
    // More input, or a pause: an ESC, an unfinished sequence, a paste (and
    // what followed its start) not yet judged.
    kPause,
    // A paste to go on: the input paused inside its start marker or before
    // its end marker came. It waits however long the pause; only
    // PasteStalled ends it without its end.
    kPaste,
  };

  // `paste_hold`: the bytes of a paste held at most; beyond it the paste is
  // handed over in parts, each still pasted text.
  explicit Decoder(std::size_t paste_hold = std::size_t{1} << 20) : paste_hold_(paste_hold) {}

  // Messages completed by `bytes`; an unfinished sequence waits for more,
  // and once a paste has started, everything is the paste until a pause
  // right behind an end marker (save the parts of a paste longer than the
  // hold, handed over as they come). The first burst after a paste waits
  // for its pause too.
  std::vector<Msg> Feed(std::string_view bytes);
  Wait Waiting() const;
  // Whether bytes wait for more input, a pause or a paste's end.
  bool Pending() const { return Waiting() != Wait::kNothing; }
  // The input paused: a lone ESC is the esc key, ESC and one key is that key
  // with alt, anything longer unfinished is dropped; a paste that the pause
  // comes right behind its end marker is complete. Any other paste goes on
  // (kPaste): an end with input after it in the same burst is text.
  std::vector<Msg> Timeout();
  // No end marker came to a paste while the input stayed quiet far longer
  // than a stalled paste pauses: what it holds is pasted text, and what
  // comes next is keys again.
  std::vector<Msg> PasteStalled();

 private:
  // Decodes one message at the front of buf_; 0 when more bytes are needed,
  // otherwise the bytes used (the message may be empty: dropped input).
  std::size_t DecodeOne(std::string_view b, Msg& out);
  std::size_t DecodeCSI(std::string_view b, Msg& out);
  std::size_t DecodeSS3(std::string_view b, Msg& out);
  // The messages at the front of buf_ up to a paste's start, taken from it.
  std::vector<Msg> Decode();
  // A paste held past paste_hold_: its front, short of what may be its end
  // marker, as a part.
  std::vector<Msg> TakeOverflow();

  std::size_t paste_hold_;
  std::string buf_;
  // buf_ holds a paste (after its start) and whatever came after it.
  bool in_paste_ = false;
  // The input paused inside a paste's start marker, or while the paste had
  // no end.
  bool paste_paused_ = false;
  // A paste ended at the last pause: the next burst is held until it ends,
  // or until it shows the paste went on.
  bool after_paste_ = false;
  // How many first bytes of a start marker a pause made keys of (ESC, or
  // ESC and "["): the rest of the marker in the input after opens the paste.
  std::size_t start_keyed_ = 0;
};

}  // namespace nuvrel::base::term
