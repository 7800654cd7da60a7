#include "sdk/compact/compact.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::compact {
namespace {

using base::Json;
using base::TrimSpace;
using session::Event;

void FillData(base::RecordReader& r, CompactEventData& v) {
  r.Int("revision", v.Revision);
  r.String("summarized_through_id", v.SummarizedThroughID);
  r.String("generator", v.Generator);
  r.String("trigger", v.Trigger);
  r.StringList("retained_user_inputs", v.RetainedUserInputs);
  r.List("replacement_history", v.ReplacementHistory);
  r.Int("total_tokens", v.TotalTokens);
  r.Int("context_window_tokens", v.ContextWindowTokens);
}

std::vector<Event> NormalizeReplacementHistory(const std::vector<Event>& history) {
  std::vector<Event> out;
  for (const Event& e : history) {
    if (!session::IsInvocationVisibleEvent(e)) continue;
    Event copy = session::CloneEvent(e);
    copy.ID.clear();
    copy.SessionID.clear();
    copy.Scope.reset();
    copy.Meta = base::JSONMap();
    copy.Notice.reset();
    copy.Lifecycle.reset();
    if (copy.Type.empty()) copy.Type = session::EventTypeOf(copy);
    if (copy.Visibility.empty()) copy.Visibility = session::kVisibilityOverlay;
    if (copy.Text.empty() && copy.Message) copy.Text = copy.Message->TextContent();
    if (!copy.Protocol && !copy.Text.empty()) {
      // Whatever the event's type: the history is replayed as prompt input.
      copy.Protocol = session::EventProtocol{
          .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateUserMessageChunk,
                                            .Content = session::TextContentObject(copy.Text)}};
    }
    out.push_back(std::move(copy));
  }
  return out;
}

CompactEventData NormalizeData(const CompactEventData& in) {
  CompactEventData out = in;
  out.SummarizedThroughID = TrimSpace(in.SummarizedThroughID);
  out.Generator = TrimSpace(in.Generator);
  out.Trigger = TrimSpace(in.Trigger);
  out.RetainedUserInputs = base::NormalizeNames(in.RetainedUserInputs);
  out.ReplacementHistory = NormalizeReplacementHistory(in.ReplacementHistory);
  return out;
}

// Asked of every event of the history each turn: kept with the event.
bool InvocationVisible(const session::SharedEvent& event) {
  return session::MemoizedFact(event, session::EventFact::kInvocationVisible,
                               session::IsInvocationVisibleEvent);
}
bool Checkpoint(const session::SharedEvent& event) {
  return session::MemoizedFact(event, session::EventFact::kCheckpoint, IsCompactEvent);
}

// The index of the last invocation-visible checkpoint, or -1.
std::ptrdiff_t LatestCompactIndex(const std::vector<session::SharedEvent>& events) {
  for (auto i = static_cast<std::ptrdiff_t>(events.size()) - 1; i >= 0; --i) {
    const session::SharedEvent& e = events[static_cast<std::size_t>(i)];
    if (Checkpoint(e) && InvocationVisible(e)) return i;
  }
  return -1;
}

Event RetainedInputEvent(const std::string& input) {
  session::ProtocolUpdate update{.SessionUpdate = session::kUpdateUserMessageChunk};
  if (!input.empty()) update.Content = session::TextContentObject(input);
  Json marker = Json::object();
  marker["retained"] = true;
  Json meta = Json::object();
  meta[kMetaKey] = std::move(marker);
  return Event{
      .Type = session::kEventTypeUser,
      .Visibility = session::kVisibilityOverlay,
      .Actor = {.Kind = "user", .Name = "user"},
      .Message = model::NewTextMessage(model::kRoleUser, input),
      .Protocol = session::EventProtocol{.Update = std::move(update)},
      .Text = input,
      .Meta = std::move(meta),
  };
}

}  // namespace

bool IsCompactEvent(const Event& event) {
  if (event.Type == session::kEventTypeCompact) return true;
  const Json& meta = event.Meta.Get();
  return meta.is_object() && meta.contains(kMetaKey);
}

std::optional<CompactEventData> CompactEventDataFromEvent(const Event* event) {
  if (event == nullptr) return std::nullopt;
  const Json& meta = event->Meta.Get();
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(kMetaKey);
  if (it == meta.end() || !it->is_object()) return std::nullopt;
  // Keys the record lacks and values of the wrong type are dropped; the rest is kept.
  CompactEventData data;
  base::RecordReader r(*it, "compact.CompactEventData");
  FillData(r, data);
  return NormalizeData(data);
}

Json CompactEventDataValue(const CompactEventData& data) {
  Json out = ToJson(NormalizeData(data));
  return out.is_object() ? out : Json::object();
}

PromptFold::Step PromptFold::Add(const session::SharedEvent& event) {
  if (!InvocationVisible(event)) return Step::kSkipped;
  if (!Checkpoint(event)) {
    events_.push_back(event);
    return Step::kAppended;
  }
  events_.clear();
  const std::optional<CompactEventData> data = CompactEventDataFromEvent(*event);
  if (data && !data->ReplacementHistory.empty()) {
    events_ = session::ShareEvents(data->ReplacementHistory);
    return Step::kRestarted;
  }
  if (data) {
    for (const std::string& input : data->RetainedUserInputs) {
      events_.push_back(session::ShareEvent(RetainedInputEvent(input)));
    }
  }
  events_.push_back(event);
  return Step::kRestarted;
}

std::vector<session::SharedEvent> PromptEventsFromLatestCompact(
    const std::vector<session::SharedEvent>& events) {
  // Nothing before the latest checkpoint is part of the prompt.
  const std::ptrdiff_t at = LatestCompactIndex(events);
  PromptFold prompt;
  for (auto i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(at, 0)); i < events.size(); ++i) {
    prompt.Add(events[i]);
  }
  return std::move(prompt).Take();
}

std::optional<LatestCompact> LatestCompactEvent(const std::vector<session::SharedEvent>& events) {
  const std::ptrdiff_t at = LatestCompactIndex(events);
  if (at < 0) return std::nullopt;
  LatestCompact out;
  out.Event = session::CloneEvent(*events[static_cast<std::size_t>(at)]);
  out.Data = CompactEventDataFromEvent(out.Event).value_or(CompactEventData{});
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const CompactEventData& v) {
  Json out = Json::object();
  base::PutInt(out, "revision", v.Revision);
  base::PutString(out, "summarized_through_id", v.SummarizedThroughID);
  base::PutString(out, "generator", v.Generator);
  base::PutString(out, "trigger", v.Trigger);
  base::PutStringList(out, "retained_user_inputs", v.RetainedUserInputs);
  if (!v.ReplacementHistory.empty()) {
    Json list = Json::array();
    for (const Event& e : v.ReplacementHistory) list.push_back(session::ToJson(e));
    out["replacement_history"] = std::move(list);
  }
  base::PutInt(out, "total_tokens", v.TotalTokens);
  base::PutInt(out, "context_window_tokens", v.ContextWindowTokens);
  return out;
}

Json ToJson(const UsageSnapshot& v) {
  Json out = Json::object();
  base::PutInt(out, "total_tokens", v.TotalTokens);
  base::PutInt(out, "context_window_tokens", v.ContextWindowTokens);
  base::PutInt(out, "effective_input_budget", v.EffectiveInputBudget);
  base::PutInt(out, "estimated_delta_tokens", v.EstimatedDeltaTokens);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "as_of_event_id", v.AsOfEventID);
  return out;
}

base::Status FromJson(const Json& json, CompactEventData& out) {
  return base::DecodeRecord(json, "compact.CompactEventData", out, FillData);
}

base::Status FromJson(const Json& json, UsageSnapshot& out) {
  return base::DecodeRecord(json, "compact.UsageSnapshot", out,
                                   [](base::RecordReader& r, UsageSnapshot& v) {
                                     r.Int("total_tokens", v.TotalTokens);
                                     r.Int("context_window_tokens", v.ContextWindowTokens);
                                     r.Int("effective_input_budget", v.EffectiveInputBudget);
                                     r.Int("estimated_delta_tokens", v.EstimatedDeltaTokens);
                                     r.String("source", v.Source);
                                     r.String("as_of_event_id", v.AsOfEventID);
                                   });
}

}  // namespace nuvrel::sdk::compact
