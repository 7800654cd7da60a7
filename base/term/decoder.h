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
  // and once a paste has started, everything waits for Timeout.
  std::vector<Msg> Feed(std::string_view bytes);
  // Whether bytes wait for more input (or for Timeout) to mean something.
  bool Pending() const { return in_paste_ || !buf_.empty(); }
  // The input paused: a lone ESC is the esc key, ESC and one key is that key
  // with alt, anything longer unfinished is dropped; a paste is complete up
  // to the last end marker of the burst (or whole, when it has none), and
  // what followed it is decoded.
  std::vector<Msg> Timeout();

 private:
  // Decodes one message at the front of buf_; 0 when more bytes are needed,
  // otherwise the bytes used (the message may be empty: dropped input).
  std::size_t DecodeOne(std::string_view b, Msg& out);
  std::size_t DecodeCSI(std::string_view b, Msg& out);
  std::size_t DecodeSS3(std::string_view b, Msg& out);
  // The messages at the front of buf_, taken from it; `quiet`: the input has
  // paused, so a paste is complete.
  std::vector<Msg> Decode(bool quiet);
  // Takes the paste at the front of buf_ (after its start) into `out`, once
  // the input has paused: the bytes used.
  std::size_t TakePaste(std::string_view rest, std::vector<Msg>& out);

  std::string buf_;
  // buf_ holds a paste (after its start) and whatever came after it.
  bool in_paste_ = false;
};

}  // namespace nuvrel::base::term
