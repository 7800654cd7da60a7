#pragma once
// The terminal's input bytes as messages: keys (legacy, SS3, kitty CSI-u and
// modifyOtherKeys forms), bracketed pastes, SGR mouse reports, focus changes
// and background-colour replies. Pure: fed bytes, it answers messages, and a
// caller's timer resolves what a pause leaves unfinished.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/msg.h"

namespace nuvrel::base::term {

class Decoder {
 public:
  // Messages completed by `bytes`; an unfinished sequence waits for more,
  // and once a paste's end has come, everything waits for Timeout.
  std::vector<Msg> Feed(std::string_view bytes);
  // Whether bytes wait for more input (or for Timeout) to mean something.
  bool Pending() const { return !buf_.empty() && (!in_paste_ || paste_held_); }
  // The input paused: a lone ESC is the esc key, ESC and one key is that key
  // with alt, anything longer unfinished is dropped; a paste whose end has
  // come is complete, and what followed it is decoded.
  std::vector<Msg> Timeout();

 private:
  // Decodes one message at the front of buf_; 0 when more bytes are needed,
  // otherwise the bytes used (the message may be empty: dropped input).
  std::size_t DecodeOne(std::string_view b, Msg& out);
  std::size_t DecodeCSI(std::string_view b, Msg& out);
  std::size_t DecodeSS3(std::string_view b, Msg& out);
  // The messages at the front of buf_, taken from it; `quiet`: the input has
  // paused, so a paste with an end is complete.
  std::vector<Msg> Decode(bool quiet);
  // Takes a paste at the front of buf_ (after its start) into `out`: the
  // bytes used, 0 while it waits for its end or (not quiet) for the pause.
  std::size_t TakePaste(std::string_view rest, bool quiet, std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  // buf_ holds a paste with an end and whatever came after it.
  bool paste_held_ = false;
};

}  // namespace nuvrel::base::term
