/*
 * Checks DecodeEventText against the general decoder, Parse then FromJson, over many texts: ones
 * the cursor reads in place, ones it must hand back, and malformed ones whose error wording must
 * match. A second test decodes texts through one ObjectTexts and compares the addresses of decoded
 * maps to show which objects end up shared and which are decoded anew. It also shows that changing
 * a copy leaves the shared value alone.
 */
#include "sdk/session/event_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;

// An event as the store lays it out, every member it writes present.
const std::string kStored = R"({
      "id": "event-3",
      "session_id": "s-abc",
      "type": "tool_call",
      "visibility": "canonical",
      "time": "2026-12-15T19:20:12.79586648Z",
      "actor": {
        "kind": "controller",
        "id": "c1",
        "role": "main",
        "name": "Chat"
      },
      "scope": {
        "turn_id": "turn-3",
        "source": "control_plane",
        "controller": {
          "kind": "kernel",
          "id": "sdk-kernel",
          "epoch_id": "kernel-1"
        },
        "participant": {
          "id": "p1",
          "kind": "agent",
          "role": "sidecar",
          "delegation_id": "d1"
        },
        "acp": {
          "session_id": "remote-1",
          "event_type": "agent_message_chunk"
        }
      },
      "protocol": {
        "method": "session/update",
        "update": {
          "sessionUpdate": "tool_call",
          "content": {
            "text": "reading the notes",
            "type": "text"
          },
          "toolCallId": "call_1",
          "title": "READ notes.md",
          "kind": "read",
          "status": "pending",
          "rawInput": {
            "path": "notes.md"
          },
          "rawOutput": {
            "bytes": 1e+21,
            "lines": [1, -2, 3.5]
          },
          "locations": [
            {
              "path": "/a.go",
              "line": 3
            },
            {
              "path": "/b"
            }
          ],
          "entries": [
            {
              "content": "step",
              "status": "pending",
              "priority": "high"
            }
          ],
          "_meta": {
            "k": "v"
          }
        }
      },
      "_meta": {
        "nuvrel": {
          "runtime": {
            "tool": {
              "name": "READ"
            }
          },
          "version": 1
        }
      }
    })";

// What the general decoder makes of `text`.
base::Result<Event> Generally(std::string_view text) {
  // The reference result: the same steps DecodeEventText falls back to, so any difference comes
  // from the in-place path alone.
  auto parsed = base::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Event event;
  if (auto ok = FromJson(*parsed, event); !ok) return std::unexpected(ok.error());
  return event;
}

// On a marshal error the message is returned in angle brackets, so the comparison still yields
// text to show instead of stopping the test.
std::string Encoded(const Event& e) {
  auto text = base::Marshal(ToJson(e));
  return text ? *text : "<" + text.error().Message() + ">";
}

// Each case is judged only by agreement with Generally. A case passes whether the cursor reads it
// in place or gives up, as long as the outcome is the same.
TEST(EventTextTest, ReadsEveryTextAsTheGeneralDecoderDoes) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first cases fit the stored shape and take the in-place path. Cases like repeated,
  // case-folded or escaped names, nulls, non-text content and unclosed content make a reader
  // return false, which sends the text to the general decoder. The cases after the marker must
  // fail with the general decoder's exact message.
  const std::vector<Case> cases = {
      {"stored layout", kStored},
      {"compact", Json::parse(kStored).dump()},
      {"empty object", "{}"},
      {"only an id", R"({"id":"event-1"})"},
      {"white space everywhere", " \t\r\n{ \"id\" : \"e\" , \"actor\" : { } } \n"},
      {"escapes in strings",
       R"({"id":"a\"b\\c\/d\u003ce\n","protocol":{"update":{"title":"\u00e9\t"}}})"},
      {"text beyond ASCII", R"({"type":"user","protocol":{"update":{"title":"héllo — ✓"}}})"},
      {"invalid UTF-8",
       "{\"id\":\"a\xff"
       "b\",\"type\":\"\xc3\"}"},
      {"lone surrogate", R"({"id":"x\ud800y"})"},
      {"escaped time", R"({"time":"2025-03-04T05:06:09.39\u002d07:00"})"},
      {"repeated name keeps the last", R"({"id":"first","type":"user","id":"last"})"},
      {"repeated nested name", R"({"actor":{"name":"a","name":"b"}})"},
      {"repeated meta", R"({"_meta":{"a":1},"_meta":{"b":2}})"},
      {"case-folded name", R"({"ID":"folded","Session_ID":"s"})"},
      {"case-folded nested name", R"({"protocol":{"Update":{"SessionUpdate":"plan"}}})"},
      {"exact name wins over folded", R"({"ID":"folded","id":"exact"})"},
      {"escaped name", R"({"\u0069d":"escaped"})"},
      {"unknown members", R"({"extra":[1,{"x":null}],"id":"e","actor":{"other":true}})"},
      {"null members",
       R"({"id":null,"actor":null,"scope":null,"protocol":null,"_meta":null,"time":null})"},
      {"null nested members",
       R"({"scope":{"controller":null,"turn_id":null},"protocol":{"update":{"content":null,"rawInput":null,"locations":null}}})"},
      {"null list element", R"({"protocol":{"update":{"entries":[null,{"content":"c"}]}}})"},
      {"content of other kinds",
       R"({"protocol":{"update":{"content":[{"type":"text","text":"a"},"b"]}}})"},
      {"content a string", R"({"protocol":{"update":{"content":"plain"}}})"},
      {"text content", R"({"protocol":{"update":{"content":{"text":"hi","type":"text"}}}})"},
      {"text content named the other way round",
       R"({"protocol":{"update":{"content":{"type":"text","text":"hi"}}}})"},
      {"text content escaped", R"({"protocol":{"update":{"content":{"text":"a\n\u00e9"}}}})"},
      {"empty content", R"({"protocol":{"update":{"content":{}}}})"},
      {"content with other members",
       R"({"protocol":{"update":{"content":{"text":"a","type":"text","extra":1}}}})"},
      {"content with a repeated member",
       R"({"protocol":{"update":{"content":{"text":"a","text":"b"}}}})"},
      {"content text of another kind", R"({"protocol":{"update":{"content":{"text":5}}}})"},
      {"content never closed", R"({"protocol":{"update":{"content":{"text":"a")"},
      {"permission request",
       R"({"protocol":{"method":"session/request_permission","permission":{"tool_call":{"id":"c","name":" BASH ","raw_input":{"cmd":"ls"}},"options":[{"id":"allow","name":"Allow","kind":"allow_once"}]}}})"},
      {"update derived from nothing", R"({"protocol":{"method":"session/update"}})"},
      {"texts to trim", R"({"actor":{"id":"  a  "},"scope":{"turn_id":" t "}})"},
      {"odd numbers in meta",
       R"({"_meta":{"neg":-0,"big":18446744073709551616,"small":-9223372036854775808,"f":1.5e-7}})"},
      {"meta with brackets in strings", R"({"_meta":{"a":"}{[\"","b":[1,{"c":"]\\"}]},"id":"x"})"},
      {"empty scope parts", R"({"scope":{"controller":{},"participant":{},"acp":{}}})"},
      // Failures: each is reported as the general decoder words it.
      {"string of another kind", R"({"id":5})"},
      {"record of another kind", R"({"actor":"a"})"},
      {"meta of another kind", R"({"_meta":[1]})"},
      {"raw input of another kind", R"({"protocol":{"update":{"rawInput":"x"}}})"},
      {"locations of another kind", R"({"protocol":{"update":{"locations":{}}}})"},
      {"location line not an integer", R"({"protocol":{"update":{"locations":[{"line":1.5}]}}})"},
      {"bad time", R"({"time":"yesterday"})"},
      {"meta with mismatched brackets", R"({"_meta":{"a":[1}},"id":"x"})"},
      {"meta closed early", R"({"_meta":{"a":1]},"id":"x"})"},
      {"meta never closed", R"({"_meta":{"a":"}")"},
      {"number out of range", R"({"_meta":{"n":1e400}})"},
      {"not an object", "[]"},
      {"null event", "null"},
      {"truncated", R"({"id":"event-1")"},
      {"truncated string", R"({"id":"event-1)"},
      {"trailing text", R"({"id":"e"} x)"},
      {"two values", R"({"id":"e"}{})"},
      {"missing colon", R"({"id" "e"})"},
      {"trailing comma", R"({"id":"e",})"},
      {"control byte in string", "{\"id\":\"a\tb\"}"},
      {"bad escape", R"({"id":"a\qb"})"},
      {"empty text", ""},
  };
  // Every case runs twice: once without sharing, and once through Shared with Find and Keep. Each
  // run gets a fresh ObjectTexts, so no earlier case's text can be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Generally(c.text);
    for (bool shared : {false, true}) {
      ObjectTexts metas;
      const auto got = DecodeEventText(c.text, shared ? &metas : nullptr);
      // This is an ASSERT because the checks below dereference got; the streamed text prints
      // whichever error either side had.
      ASSERT_EQ(got.has_value(), want.has_value())
          << (want ? "" : want.error().Message()) << (got ? "" : got.error().Message());
      if (!want) {
        // The words must be equal, not just both be errors. DecodeEventText reports only what the
        // general decoder says, even when the cursor gave up partway.
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      // The record comparison and its encoding each catch a member read differently; the encoding
      // also shows where in the failure message.
      EXPECT_TRUE(*got == *want);
      EXPECT_EQ(Encoded(*got), Encoded(*want));
      // Time is compared on its own too, as the in-place path parses it through base::ParseRFC3339
      // rather than FromJson.
      EXPECT_EQ(got->Time, want->Time);
    }
  }
}

// a and b carry the same _meta text, other differs in one value, spaced differs only by a space,
// and update holds a's text one level down in the update's _meta.
TEST(EventTextTest, RepeatedObjectTextIsDecodedOnceAndShared) {
  const std::string a = R"({"id":"event-1","_meta":{"tool":"READ","n":1}})";
  const std::string b = R"({"id":"event-2","_meta":{"tool":"READ","n":1}})";
  const std::string other = R"({"id":"event-3","_meta":{"tool":"BASH","n":1}})";
  const std::string spaced = R"({"id":"event-4","_meta":{"tool":"READ", "n":1}})";
  const std::string update =
      R"({"id":"event-5","protocol":{"update":{"_meta":{"tool":"READ","n":1}}}})";
  ObjectTexts metas;
  std::vector<Event> events;
  // All five go through one ObjectTexts in this order, so a keeps its _meta text and b, spaced and
  // update are looked up against it.
  for (const std::string* text : {&a, &b, &other, &spaced, &update}) {
    auto e = DecodeEventText(*text, &metas);
    ASSERT_TRUE(e) << *text;
    auto want = Generally(*text);
    ASSERT_TRUE(want);
    // Sharing must not change what an event holds: each result still equals the general decoding.
    EXPECT_TRUE(*e == *want) << *text;
    events.push_back(std::move(*e));
  }
  // Two maps are the same copy only when Get returns one address, which happens when both were
  // assigned from the one kept by Keep.
  auto same = [&](const base::JSONMap& x, const base::JSONMap& y) { return &x.Get() == &y.Get(); };
  EXPECT_TRUE(same(events[0].Meta, events[1].Meta));
  EXPECT_FALSE(same(events[0].Meta, events[2].Meta));
  // Only the very text is known: an equal value written otherwise is decoded anew.
  EXPECT_FALSE(same(events[0].Meta, events[3].Meta));
  // Not shared, but equal in value: the key is the exact text, not the parsed object.
  EXPECT_EQ(events[0].Meta, events[3].Meta);
  // The update's _meta goes through the same ObjectTexts as the event's, so the text a kept is
  // found there too.
  EXPECT_TRUE(same(events[0].Meta, events[4].Protocol->Update->Meta));
  // An event with every member the store writes is read in place too.
  auto first = DecodeEventText(kStored, &metas);
  // The second decode finds the event's _meta, the update's _meta and rawInput that the first one
  // kept, so these three are shared.
  auto second = DecodeEventText(kStored, &metas);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(same(first->Meta, second->Meta));
  EXPECT_TRUE(same(first->Protocol->Update->Meta, second->Protocol->Update->Meta));
  // A tool's input repeats on its result; its output is its own.
  EXPECT_TRUE(same(first->Protocol->Update->RawInput, second->Protocol->Update->RawInput));
  // rawOutput is read through Object, not Shared, so each decoding builds its own map.
  EXPECT_FALSE(same(first->Protocol->Update->RawOutput, second->Protocol->Update->RawOutput));

  // A copy changed through Mutable leaves the shared value alone.
  Event changed = events[1];
  // Mutable gives this copy a map of its own before the write. The shared copy, still held by
  // events 0 and 1, keeps "READ".
  changed.Meta.Mutable()["tool"] = "WRITE";
  EXPECT_EQ(events[0].Meta->at("tool"), "READ");
  EXPECT_EQ(events[1].Meta->at("tool"), "READ");
}

}  // namespace
}  // namespace nuvrel::sdk::session
