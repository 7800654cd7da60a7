#include "sdk/session/event_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/string_stop.h"
#include "base/time/time.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::session {

namespace {

using base::Json;

// Reads the members of an event in place. Every read either takes exactly
// what the general decoder would take, or gives up (false): the caller then
// decodes the whole text generally. Values this reader has no
// shortcut for are decoded by base::DecodeFirst, the general parser itself.
class eventCursor {
 public:
  explicit eventCursor(std::string_view text, ObjectTexts* shared) : s_(text), shared_(shared) {}

  bool Event(session::Event& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
             if (Named(key, "id")) return Once(seen, 1) && String(out.ID);
             if (Named(key, "session_id")) return Once(seen, 2) && String(out.SessionID);
             if (Named(key, "type")) return Once(seen, 4) && String(out.Type);
             if (Named(key, "visibility")) return Once(seen, 8) && String(out.Visibility);
             if (Named(key, "time")) return Once(seen, 16) && Time(out.Time);
             if (Named(key, "actor")) return Once(seen, 32) && Actor(out.Actor);
             // Read into their boxes: a record moved in whole costs a move of
             // every member, for each of thousands of events. A read that
             // gives up leaves a half-read event, which the caller drops.
             if (Named(key, "scope")) return Once(seen, 64) && Scope(out.Scope.emplace());
             if (Named(key, "protocol")) {
               EventProtocol stored;
               if (!Once(seen, 128) || !Protocol(stored)) return false;
               out.Protocol = NormalizeEventProtocol(std::move(stored));
               return true;
             }
             if (Named(key, "_meta")) return Once(seen, 256) && Shared(out.Meta);
             return false;
           }) &&
           AtEnd();
  }

 private:
  // Calls `member(key)` with the cursor at each member's value; it reads
  // the value, or returns false for a member it does not know.
  template <typename F>
  bool Members(F member) {
    if (!Consume('{')) return Fail();
    if (Consume('}')) return true;
    do {
      std::string_view key;
      if (!PlainString(key) || !Consume(':')) return Fail();
      SkipSpace();
      if (!member(key)) return Fail();
    } while (Consume(','));
    return Consume('}') || Fail();
  }

  // Member names are compared by the ten thousand in a long session: with
  // the length known, the comparison is a few instructions in place.
  template <std::size_t N>
  static bool Named(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
  }

  // A repeated name keeps its last value in the general decoder; left to it.
  static bool Once(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return true;
  }

  bool Actor(ActorRef& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "kind")) return Once(seen, 1) && String(out.Kind);
      if (Named(key, "id")) return Once(seen, 2) && String(out.ID);
      if (Named(key, "role")) return Once(seen, 4) && String(out.Role);
      if (Named(key, "name")) return Once(seen, 8) && String(out.Name);
      return false;
    });
  }

  bool Scope(EventScope& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "turn_id")) return Once(seen, 1) && String(out.TurnID);
      if (Named(key, "source")) return Once(seen, 2) && String(out.Source);
      if (Named(key, "controller")) return Once(seen, 4) && Controller(out.Controller);
      if (Named(key, "participant")) return Once(seen, 8) && Participant(out.Participant);
      if (Named(key, "acp")) return Once(seen, 16) && ACP(out.ACP);
      return false;
    });
  }

  bool Controller(ControllerRef& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "kind")) return Once(seen, 1) && String(out.Kind);
      if (Named(key, "id")) return Once(seen, 2) && String(out.ID);
      if (Named(key, "epoch_id")) return Once(seen, 4) && String(out.EpochID);
      return false;
    });
  }

  bool Participant(ParticipantRef& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "id")) return Once(seen, 1) && String(out.ID);
      if (Named(key, "kind")) return Once(seen, 2) && String(out.Kind);
      if (Named(key, "role")) return Once(seen, 4) && String(out.Role);
      if (Named(key, "delegation_id")) return Once(seen, 8) && String(out.DelegationID);
      return false;
    });
  }

  bool ACP(ACPRef& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "session_id")) return Once(seen, 1) && String(out.SessionID);
      if (Named(key, "event_type")) return Once(seen, 2) && String(out.EventType);
      return false;
    });
  }

  // The payload as stored, before NormalizeEventProtocol makes it whole.
  bool Protocol(EventProtocol& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "method")) return Once(seen, 1) && String(out.Method);
      if (Named(key, "update")) return Once(seen, 2) && Update(out.Update.emplace());
      if (Named(key, "permission")) {
        ProtocolApproval permission;
        if (!Once(seen, 4) || !Decoded(permission)) return false;
        out.Permission = std::move(permission);
        return true;
      }
      return false;
    });
  }

  bool Update(ProtocolUpdate& out) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (Named(key, "sessionUpdate")) return Once(seen, 1) && String(out.SessionUpdate);
      if (Named(key, "content")) return Once(seen, 2) && Content(out.Content);
      if (Named(key, "toolCallId")) return Once(seen, 4) && String(out.ToolCallID);
      if (Named(key, "title")) return Once(seen, 8) && String(out.Title);
      if (Named(key, "kind")) return Once(seen, 16) && String(out.Kind);
      if (Named(key, "status")) return Once(seen, 32) && String(out.Status);
      if (Named(key, "rawInput")) return Once(seen, 64) && Shared(out.RawInput);
      if (Named(key, "rawOutput")) return Once(seen, 128) && Object(out.RawOutput);
      if (Named(key, "locations")) return Once(seen, 256) && List(out.Locations);
      if (Named(key, "entries")) return Once(seen, 512) && List(out.Entries);
      if (Named(key, "_meta")) return Once(seen, 1024) && Shared(out.Meta);
      return false;
    });
  }

  // A string member. Plain text is taken as it stands; text with escapes or
  // other than ASCII is decoded by the general parser (U+FFFD for invalid
  // UTF-8 and lone surrogates, as it has it).
  bool String(std::string& out) {
    std::string_view body;
    if (PlainString(body)) {
      out.assign(body);
      return true;
    }
    if (AtEnd() || s_[pos_] != '"') return Fail();
    Json value;
    if (!Value(value)) return false;
    out = std::move(value.get_ref<std::string&>());
    return true;
  }

  bool Time(base::Time& out) {
    std::string_view body;
    std::string decoded;
    if (!PlainString(body)) {
      if (!String(decoded)) return false;
      body = decoded;
    }
    auto t = base::ParseRFC3339(body);
    if (!t) return Fail();
    out = *t;
    return true;
  }

  // Any value but null (which the general decoder makes absent).
  bool AnyValue(base::JSONMap& out) {
    if (AtEnd() || s_[pos_] == 'n') return Fail();
    Json value;
    if (!Value(value)) return false;
    out = std::move(value);
    return true;
  }

  // An update's content: most are text, {"text": ..., "type": "text"}, an
  // object of strings built here as the general parser would build it; any
  // other value goes to that parser.
  bool Content(base::JSONMap& out) {
    if (AtEnd() || s_[pos_] != '{') return AnyValue(out);
    const std::size_t start = pos_;
    Json value = Json::object();
    auto& members = value.get_ref<Json::object_t&>();
    members.reserve(2);
    unsigned seen = 0;
    const bool read = Members([&](std::string_view key) {
      const bool text = Named(key, "text");
      if (!text && !Named(key, "type")) return false;
      std::string member;
      if (!Once(seen, text ? 1 : 2) || !String(member)) return false;
      // The names differ (Once): no search for an equal one is needed.
      members.Container::emplace_back(std::string(key), std::move(member));
      return true;
    });
    if (!read) {
      pos_ = start;
      return AnyValue(out);
    }
    out = std::move(value);
    return true;
  }

  // An object member read as a map.
  bool Object(base::JSONMap& out) {
    if (AtEnd() || s_[pos_] != '{') return Fail();
    Json value;
    if (!Value(value)) return false;
    out = std::move(value);
    return true;
  }

  // An object events repeat (their `_meta`, a tool's input on its result):
  // the copy decoded from the same text before, if any.
  bool Shared(base::JSONMap& out) {
    if (shared_ == nullptr) return Object(out);
    if (AtEnd() || s_[pos_] != '{') return Fail();
    const std::size_t end = ObjectEnd();
    if (end == 0) return Fail();
    const std::string_view text = s_.substr(pos_, end - pos_);
    if (const base::JSONMap* known = shared_->Find(text)) {
      out = *known;
      pos_ = end;
      return true;
    }
    if (!Object(out) || pos_ != end) return Fail();
    shared_->Keep(text, out);
    return true;
  }

  // Where the object at the cursor ends by its brackets alone (0 when it
  // does not), passing over strings and their escapes. It checks no syntax:
  // a text found this way is taken only when it equals one the general
  // parser read whole, or when that parser ends it at the same place.
  std::size_t ObjectEnd() const {
    int depth = 0;
    for (std::size_t i = pos_;; ++i) {
      i = base::NextQuoteOrBracket(s_, i);
      if (i >= s_.size()) break;
      const char c = s_[i];
      if (c == '"') {
        for (++i;; ++i) {
          i = base::PlainRunEnd(s_, i);
          if (i >= s_.size()) return 0;
          if (s_[i] == '"') break;
          if (s_[i] == '\\') ++i;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return 0;
  }

  // A list of records, none of them null, through their FromJson.
  template <typename T>
  bool List(std::vector<T>& out) {
    if (AtEnd() || s_[pos_] != '[') return Fail();
    Json value;
    if (!Value(value)) return false;
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value) {
      if (element.is_null()) return Fail();
      T item{};
      if (!FromJson(element, item)) return Fail();
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }

  // A record read through its FromJson.
  template <typename T>
  bool Decoded(T& out) {
    if (AtEnd() || s_[pos_] != '{') return Fail();
    Json value;
    if (!Value(value)) return false;
    return FromJson(value, out) ? true : Fail();
  }

  // One value through the general parser.
  bool Value(Json& out) {
    auto size = base::DecodeFirst(s_.substr(pos_), out);
    if (!size) return Fail();
    pos_ += *size;
    return true;
  }

  // A string with a plain body; the cursor stays put otherwise.
  bool PlainString(std::string_view& body) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != '"') return false;
    const std::size_t end = base::PlainRunEnd(s_, pos_ + 1);
    if (end >= s_.size() || s_[end] != '"') return false;
    body = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return true;
  }

  void SkipSpace() {
    // Most calls find a token already: one test for them.
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Consume(char c) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  // Leaves the text to the general decoder.
  static bool Fail() { return false; }

  std::string_view s_;
  std::size_t pos_ = 0;
  ObjectTexts* shared_;
};

}  // namespace

const base::JSONMap* ObjectTexts::Find(std::string_view text) const {
  auto it = known_.find(text);
  return it == known_.end() ? nullptr : &it->second;
}

void ObjectTexts::Keep(std::string_view text, const base::JSONMap& value) {
  if (known_.size() >= kLimit) known_.clear();
  known_.emplace(std::string(text), value);
}

base::Result<Event> DecodeEventText(std::string_view text, ObjectTexts* shared) {
  try {
    eventCursor cursor(text, shared);
    Event event;
    if (cursor.Event(event)) return event;
  } catch (const Json::exception&) {
    // A shortcut gone wrong costs only the general decoding below.
  }
  auto parsed = base::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Event event;
  if (auto ok = FromJson(*parsed, event); !ok) return std::unexpected(ok.error());
  return event;
}

}  // namespace nuvrel::sdk::session
