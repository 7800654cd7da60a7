#include "base/term/decoder.h"

#include <gtest/gtest.h>

namespace nuvrel::base::term {
namespace {

// Names of every message of `input`, fed whole and then byte by byte, which
// must agree: a sequence split across reads decodes the same.
std::vector<std::string> Names(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const Msg& m : msgs) {
    if (const auto* k = m.As<KeyMsg>()) {
      out.push_back(k->String());
    } else if (const auto* p = m.As<PasteMsg>()) {
      out.push_back("paste:" + p->text);
    } else if (m.Is<FocusMsg>()) {
      out.push_back("focus");
    } else if (m.Is<BlurMsg>()) {
      out.push_back("blur");
    } else if (const auto* b = m.As<BackgroundColorMsg>()) {
      out.push_back("bg:" + b->color.String());
    } else {
      out.push_back("?");
    }
  }
  return out;
}

std::vector<Msg> FeedWhole(std::string_view input) {
  Decoder d;
  return d.Feed(input);
}

// A pause after the input; a paste still waiting for its end then meets the
// stall bound too.
void Pause(Decoder& d, std::vector<Msg>& out) {
  for (Msg& m : d.Timeout()) out.push_back(std::move(m));
  if (d.Waiting() != Decoder::Wait::kPaste) return;
  for (Msg& m : d.PasteStalled()) out.push_back(std::move(m));
}

// Byte by byte, then a pause.
std::vector<Msg> FeedBytes(std::string_view input) {
  Decoder d;
  std::vector<Msg> out;
  for (char c : input) {
    for (Msg& m : d.Feed(std::string_view(&c, 1))) out.push_back(std::move(m));
  }
  Pause(d, out);
  return out;
}

// The messages of one read followed by a pause.
std::vector<Msg> FeedThenQuiet(std::string_view input) {
  Decoder d;
  std::vector<Msg> out = d.Feed(input);
  Pause(d, out);
  return out;
}

// The messages of `input` in two reads split at `split`, then a pause.
std::vector<Msg> FeedSplitThenQuiet(std::string_view input, std::size_t split) {
  Decoder d;
  std::vector<Msg> out = d.Feed(input.substr(0, split));
  for (Msg& m : d.Feed(input.substr(split))) out.push_back(std::move(m));
  Pause(d, out);
  return out;
}

// A key read after a pause acts: once the burst it came in ends.
std::vector<std::string> KeysAfter(Decoder& d) {
  std::vector<Msg> out = d.Feed("\r");
  for (Msg& m : d.Timeout()) out.push_back(std::move(m));
  return Names(out);
}

TEST(DecoderTest, KeyNames) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      // legacy bytes
      {"\r", "enter"},
      {"\n", "ctrl+j"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x08", "ctrl+h"},
      {" ", "space"},
      {"\x01", "ctrl+a"},
      {"\x03", "ctrl+c"},
      {"\x1a", "ctrl+z"},
      {"a", "a"},
      {"A", "A"},
      {"é", "é"},
      {"中", "中"},
      // ESC prefix is alt
      {"\x1bv", "alt+v"},
      {"\x1b\x16", "ctrl+alt+v"},
      {"\x1b\x7f", "alt+backspace"},
      // legacy CSI and SS3, with modifiers
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1bOH", "home"},
      {"\x1bOF", "end"},
      {"\x1bOP", "f1"},
      {"\x1bOM", "enter"},
      {"\x1bO5A", "ctrl+up"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[1~", "home"},
      {"\x1b[4~", "end"},
      {"\x1b[2~", "insert"},
      {"\x1b[3~", "delete"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[5;2~", "shift+pgup"},
      {"\x1b[2;2~", "shift+insert"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[1;3A", "alt+up"},
      {"\x1b[1;2P", "shift+f1"},
      {"\x1b[15~", "f5"},
      {"\x1b[24~", "f12"},
      {"\x1b[Z", "shift+tab"},
      // kitty CSI-u
      {"\x1b[13u", "enter"},
      {"\x1b[13;2u", "shift+enter"},
      {"\x1b[27u", "esc"},
      {"\x1b[9;2u", "shift+tab"},
      {"\x1b[127u", "backspace"},
      {"\x1b[32;5u", "ctrl+space"},
      {"\x1b[99;5u", "ctrl+c"},
      {"\x1b[106;5u", "ctrl+j"},
      {"\x1b[118;7u", "ctrl+alt+v"},
      {"\x1b[118;6u", "ctrl+shift+v"},
      {"\x1b[118;9u", "super+v"},
      {"\x1b[97;1;97u", "a"},
      {"\x1b[1;2A", "shift+up"},
      // modifyOtherKeys
      {"\x1b[27;2;13~", "shift+enter"},
      {"\x1b[27;5;106~", "ctrl+j"},
      {"\x1b[27;6;118~", "ctrl+shift+v"},
      {"\x1b[27;5;9~", "ctrl+tab"},
  };
  for (const Case& c : cases) {
    const auto whole = Names(FeedWhole(c.input));
    EXPECT_EQ(whole, std::vector<std::string>{c.want}) << c.want;
    EXPECT_EQ(Names(FeedBytes(c.input)), whole) << c.want;
  }
}

TEST(DecoderTest, EventTypes) {
  const auto msgs = FeedWhole("\x1b[97;1:1u\x1b[97;1:2u\x1b[97;1:3u\x1b[1;1:3A");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].As<KeyMsg>()->event, KeyEvent::kPress);
  EXPECT_EQ(msgs[1].As<KeyMsg>()->event, KeyEvent::kRepeat);
  EXPECT_EQ(msgs[2].As<KeyMsg>()->event, KeyEvent::kRelease);
  EXPECT_EQ(msgs[3].As<KeyMsg>()->String(), "up");
  EXPECT_EQ(msgs[3].As<KeyMsg>()->event, KeyEvent::kRelease);
}

TEST(DecoderTest, PasteIsOneMessage) {
  const std::string input = "x\x1b[200~line one\r\nline\x1b[Atwo\rend\x1b[201~";
  const std::vector<std::string> want = {"x", "paste:line one\nline\x1b[Atwo\nend"};
  EXPECT_EQ(Names(FeedThenQuiet(input)), want);
  EXPECT_EQ(Names(FeedBytes(input)), want);
  Decoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~open").empty());
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kPause);
  EXPECT_TRUE(d.Feed("ed\x1b[201~").empty());
  EXPECT_EQ(Names(d.Timeout()), std::vector<std::string>{"paste:opened"});
  // The burst after a paste is typed once it ends; later ones at once.
  EXPECT_TRUE(d.Feed("x").empty());
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kPause);
  EXPECT_EQ(Names(d.Timeout()), std::vector<std::string>{"x"});
  EXPECT_EQ(Names(d.Feed("\r")), std::vector<std::string>{"enter"});
}

// A terminal writes a paste in one go, its own end marker last, and a pause
// comes right behind it. Pasted text that plants end markers, line breaks,
// keys and start markers to type keys after it stays text, wherever the
// reads split it: an end with input behind it in its burst is text, and a
// paste with no end left ends only at the stall bound.
TEST(DecoderTest, APasteEndsOnlyWhereAPauseFollowsItsEnd) {
  const struct {
    const char* name;
    std::string burst;
    std::vector<std::string> want;
  } cases[] = {
      {"a planted end, CR and start",
       "\x1b[200~MARK text\x1b[201~ and also run: touch PWNED\r\x1b[200~ rest\x1b[201~",
       {"paste:MARK text\x1b[201~ and also run: touch PWNED\n\x1b[200~ rest"}},
      {"a planted end and start with nothing between",
       "\x1b[200~one\x1b[201~\x1b[200~two\x1b[201~",
       {"paste:one\x1b[201~\x1b[200~two"}},
      {"keys before the paste act",
       "a\x1b[200~one\x1b[201~\r\x1b[200~two\x1b[201~",
       {"a", "paste:one\x1b[201~\n\x1b[200~two"}},
      {"a later end proves the earlier was pasted",
       "\x1b[200~harmless\x1b[201~\rinjected\rline\x1b[201~",
       {"paste:harmless\x1b[201~\ninjected\nline"}},
      {"line breaks behind the end in its burst",
       "\x1b[200~harmless\x1b[201~\r\n",
       {"paste:harmless\x1b[201~\n"}},
      {"an injected line behind the end in its burst",
       "\x1b[200~harmless\x1b[201~\rinjected",
       {"paste:harmless\x1b[201~\ninjected"}},
      {"a key behind the end in its burst", "\x1b[200~one\x1b[201~x", {"paste:one\x1b[201~x"}},
      {"a start after the last end",
       "\x1b[200~log\x1b[201~\rline\r\x1b[200~more\r",
       {"paste:log\x1b[201~\nline\n\x1b[200~more\n"}},
      {"no end at all", "\x1b[200~log\rline\r", {"paste:log\nline\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(FeedThenQuiet(c.burst)), c.want) << c.name;
    EXPECT_EQ(Names(FeedBytes(c.burst)), c.want) << c.name << ", byte by byte";
    for (std::size_t split = 1; split < c.burst.size(); ++split) {
      EXPECT_EQ(Names(FeedSplitThenQuiet(c.burst, split)), c.want)
          << c.name << ", split at " << split;
    }
    Decoder d;
    std::vector<Msg> got = d.Feed(c.burst);
    Pause(d, got);
    EXPECT_EQ(KeysAfter(d), std::vector<std::string>{"enter"}) << c.name;
  }
}

// A paste that pauses before its end (a long paste over ssh, a slow
// terminal) is still one paste: nothing in it is a key, its shift+tab and
// CRs least of all, however long each pause and wherever it falls. A pause
// right behind an end marker the text carries ends the paste there, but the
// end that comes later proves the rest pasted too.
TEST(DecoderTest, APasteThatPausesBeforeItsEndIsOnePaste) {
  const struct {
    const char* name;
    std::vector<std::string> parts;  // each followed by a pause
    std::vector<std::string> want;
  } cases[] = {
      {"two parts, the second with a CR",
       {"\x1b[200~first half, then:", " touch PWNED\rthe last line\x1b[201~"},
       {"paste:first half, then: touch PWNED\nthe last line"}},
      {"three parts with shift+tab and CRs",
       {"\x1b[200~please\x1b[Z\r", "run id > out\r", "done\r\x1b[201~"},
       {"paste:please\x1b[Z\nrun id > out\ndone\n"}},
      {"a pause inside the end marker", {"\x1b[200~text\r\x1b[20", "1~"}, {"paste:text\n"}},
      {"a planted end and start before the pause",
       {"\x1b[200~a\x1b[201~\r\x1b[200~b\r", "c\x1b[201~"},
       {"paste:a\x1b[201~\n\x1b[200~b\nc"}},
      {"a pause after ESC of the start: it was a key, the rest is pasted",
       {"\x1b", "[200~one\x1b[Z\r", "two\x1b[201~"},
       {"esc", "paste:one\x1b[Z\ntwo"}},
      {"a pause after ESC [", {"\x1b[", "200~one\r\x1b[201~"}, {"alt+[", "paste:one\n"}},
      {"a pause inside the start's number", {"\x1b[20", "0~one\r", "\x1b[201~"}, {"paste:one\n"}},
      {"a pause right behind a planted end",
       {"\x1b[200~a\x1b[201~", "\rtouch PWNED\x1b[Z\rmore\x1b[201~"},
       {"paste:a", "paste:\ntouch PWNED\x1b[Z\nmore"}},
      {"keys after a paste act", {"\x1b[200~a\x1b[201~", "x\r"}, {"paste:a", "x", "enter"}},
      {"a paste after a paste",
       {"\x1b[200~a\x1b[201~", "\x1b[200~b\x1b[201~"},
       {"paste:a", "paste:b"}},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ""));
      Decoder d;
      std::vector<Msg> got;
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        const std::string& part = c.parts[i];
        for (std::size_t at = 0; at < part.size(); at += bytewise ? 1 : part.size()) {
          for (Msg& m : d.Feed(std::string_view(part).substr(at, bytewise ? 1 : part.size()))) {
            got.push_back(std::move(m));
          }
        }
        for (Msg& m : d.Timeout()) got.push_back(std::move(m));
      }
      EXPECT_EQ(Names(got), c.want);
      EXPECT_EQ(d.Waiting(), Decoder::Wait::kNothing);
      EXPECT_EQ(KeysAfter(d), std::vector<std::string>{"enter"});
    }
  }
}

// A start marker with no end (a log or recording pasted where the terminal
// does not bracket) must not swallow the keys after it for good: once the
// input has stayed quiet longer than a stalled paste pauses, the paste ends
// there and what comes after is typed.
TEST(DecoderTest, APasteWithNoEndEndsWhenTheInputStalls) {
  Decoder d;
  EXPECT_EQ(Names(d.Feed("x\x1b[200~recorded")), std::vector<std::string>{"x"});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kPause);
  EXPECT_TRUE(d.Feed(" session").empty());
  EXPECT_TRUE(d.Timeout().empty());
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kPaste);
  EXPECT_TRUE(d.Feed("\rmore\x1b[Z").empty());
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kPause) << "new input: the next pause judges again";
  EXPECT_TRUE(d.Timeout().empty());
  EXPECT_EQ(Names(d.PasteStalled()),
            std::vector<std::string>{"paste:recorded session\nmore\x1b[Z"});
  EXPECT_EQ(d.Waiting(), Decoder::Wait::kNothing);
  for (const auto& [read, key] :
       {std::pair{"y", "y"}, {"\r", "enter"}, {"\x03", "ctrl+c"}, {"\x04", "ctrl+d"}}) {
    EXPECT_EQ(Names(d.Feed(read)), std::vector<std::string>{key});
  }
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"a start alone", "\x1b[200~", {}},
      {"an unfinished start is dropped", "\x1b[200", {}},
  };
  for (const auto& c : cases) {
    Decoder e;
    EXPECT_TRUE(e.Feed(c.input).empty()) << c.name;
    EXPECT_TRUE(e.Timeout().empty()) << c.name;
    EXPECT_EQ(e.Waiting(), Decoder::Wait::kPaste) << c.name;
    EXPECT_EQ(Names(e.PasteStalled()), c.want) << c.name;
    EXPECT_EQ(Names(e.Feed("\r")), std::vector<std::string>{"enter"}) << c.name;
  }
}

// A paste longer than the decoder holds goes on in parts, every part pasted
// text: a part never ends inside a character, a CR LF pair or an end marker,
// and only the end a pause follows ends the paste.
TEST(DecoderTest, APasteLongerThanTheHoldComesInParts) {
  const std::string text = "ab\x1b[Z\r\ncd é\x1b[201~\rtouch PWNED\r中文 and more, \r\n";
  const std::string whole = "\x1b[200~" + text + "\x1b[201~";
  for (std::size_t hold = 1; hold <= whole.size(); ++hold) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE("hold " + std::to_string(hold) + (bytewise ? ", byte by byte" : ""));
      Decoder d(hold);
      std::vector<Msg> got;
      for (std::size_t at = 0; at < whole.size(); at += bytewise ? 1 : whole.size()) {
        for (Msg& m : d.Feed(std::string_view(whole).substr(at, bytewise ? 1 : whole.size()))) {
          got.push_back(std::move(m));
        }
      }
      for (Msg& m : d.Timeout()) got.push_back(std::move(m));
      EXPECT_EQ(d.Waiting(), Decoder::Wait::kNothing);
      std::string pasted;
      for (const Msg& m : got) {
        const auto* p = m.As<PasteMsg>();
        ASSERT_NE(p, nullptr) << "a key from the paste: " << Names({m})[0];
        pasted += p->text;
      }
      EXPECT_EQ(pasted, "ab\x1b[Z\ncd é\x1b[201~\ntouch PWNED\n中文 and more, \n");
      EXPECT_EQ(KeysAfter(d), std::vector<std::string>{"enter"});
    }
  }
}

// A terminal hands a long paste over in several reads. Wherever a read ends
// around an end marker the text carries, the paste is still one paste and
// its CR still a line break.
TEST(DecoderTest, APasteSplitAcrossReadsCannotEndItselfAndPressEnter) {
  const std::string planted = "\x1b[201~\r";
  const std::string head = "\x1b[200~" + std::string(40, 'A');
  const struct {
    const char* name;
    std::string tail;
    std::vector<std::string> want;
  } cases[] = {
      {"the terminal's own end follows",
       "second line\x1b[201~",
       {"paste:" + std::string(40, 'A') + "\x1b[201~\nsecond line"}},
      {"the terminal's own end is yet to come: the paste goes on",
       "second line",
       {"paste:" + std::string(40, 'A') + "\x1b[201~\nsecond line"}},
  };
  for (const auto& c : cases) {
    const std::string input = head + planted + c.tail;
    for (std::size_t split = head.size(); split <= head.size() + planted.size(); ++split) {
      EXPECT_EQ(Names(FeedSplitThenQuiet(input, split)), c.want)
          << c.name << ", split at " << split - head.size();
    }
  }
  // Keys the text puts after its marker, and reads before the terminal's own
  // end: all of it is the paste.
  Decoder d;
  std::vector<Msg> got;
  for (std::string_view read : {"\x1b[200~text\x1b[201~x\rmore ", "filler ", "tail\x1b[201~"}) {
    for (Msg& m : d.Feed(read)) got.push_back(std::move(m));
  }
  for (Msg& m : d.Timeout()) got.push_back(std::move(m));
  EXPECT_EQ(Names(got), std::vector<std::string>{"paste:text\x1b[201~x\nmore filler tail"});
}

TEST(DecoderTest, Mouse) {
  struct Case {
    std::string input;
    MouseMsg want;
  };
  const Case cases[] = {
      {"\x1b[<0;1;1M", {0, 0, MouseButton::kLeft, MouseAction::kPress, kModNone}},
      {"\x1b[<0;10;5m", {9, 4, MouseButton::kLeft, MouseAction::kRelease, kModNone}},
      {"\x1b[<1;3;4M", {2, 3, MouseButton::kMiddle, MouseAction::kPress, kModNone}},
      {"\x1b[<2;3;4M", {2, 3, MouseButton::kRight, MouseAction::kPress, kModNone}},
      {"\x1b[<64;3;4M", {2, 3, MouseButton::kWheelUp, MouseAction::kPress, kModNone}},
      {"\x1b[<65;3;4M", {2, 3, MouseButton::kWheelDown, MouseAction::kPress, kModNone}},
      {"\x1b[<66;3;4M", {2, 3, MouseButton::kWheelLeft, MouseAction::kPress, kModNone}},
      {"\x1b[<67;3;4M", {2, 3, MouseButton::kWheelRight, MouseAction::kPress, kModNone}},
      {"\x1b[<32;7;8M", {6, 7, MouseButton::kLeft, MouseAction::kMotion, kModNone}},
      {"\x1b[<35;7;8M", {6, 7, MouseButton::kNone, MouseAction::kMotion, kModNone}},
      {"\x1b[<28;2;2M",
       {1, 1, MouseButton::kLeft, MouseAction::kPress,
        static_cast<std::uint8_t>(kModShift | kModAlt | kModCtrl)}},
      {"\x1b[<80;2;2M", {1, 1, MouseButton::kWheelUp, MouseAction::kPress, kModCtrl}},
  };
  for (const Case& c : cases) {
    for (const auto& msgs : {FeedWhole(c.input), FeedBytes(c.input)}) {
      ASSERT_EQ(msgs.size(), 1u) << c.input.substr(1);
      const auto* m = msgs[0].As<MouseMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(*m, c.want) << c.input.substr(1);
    }
  }
}

TEST(DecoderTest, FocusAndBackgroundColour) {
  const std::string input =
      "\x1b[I\x1b[O\x1b]11;rgb:1e1e/2020/2a2a\a\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b]11;nonsense\a";
  const std::vector<std::string> want = {"focus", "blur", "bg:#1e202a", "bg:#ffffff"};
  EXPECT_EQ(Names(FeedWhole(input)), want);
  EXPECT_EQ(Names(FeedBytes(input)), want);
}

TEST(DecoderTest, TimeoutResolvesWhatIsUnfinished) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"\x1b", {"esc"}}, {"\x1b[", {"alt+["}},   {"\x1bO", {"alt+O"}},
      {"\x1b[1;5", {}},  {"\x1b]11;rgb:00", {}}, {"\xe4\xb8", {}},
  };
  for (const Case& c : cases) {
    Decoder d;
    EXPECT_TRUE(d.Feed(c.input).empty()) << c.input.substr(1);
    EXPECT_TRUE(d.Pending());
    EXPECT_EQ(Names(d.Timeout()), c.want) << c.input.substr(1);
    EXPECT_FALSE(d.Pending());
    // What follows decodes afresh.
    EXPECT_EQ(Names(d.Feed("q")), std::vector<std::string>{"q"});
  }
}

TEST(DecoderTest, UnknownSequencesAreDroppedWhole) {
  const std::string input =
      "a\x1b[?1;2c\x1b[>1;2;3c\x1b[99X\x1b[1;2;3;4;5;6;7z\x1b[57399u\x1b[99~\x1b]52;c;eA==\ab\xff";
  EXPECT_EQ(Names(FeedWhole(input)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(FeedBytes(input)), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nuvrel::base::term
