#pragma once
// Records and contracts of task output streams: the key of a stream, the
// reader's cursor, the frames of output (a sub-agent's session events travel in
// them too), the snapshot a read answers, the service, sink and controller
// interfaces, and the copies that normalise them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/seq.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::stream {

// Names a stream by task id, or by terminal id within a session.
struct Ref {
  std::string SessionID{};
  std::string TaskID{};
  std::string TerminalID{};

  friend bool operator==(const Ref&, const Ref&) = default;
};

// How much a reader has seen: bytes of standard output and standard error and
// the number of sub-agent events. Never negative once normalised.
struct Cursor {
  std::int64_t Stdout = 0;
  std::int64_t Stderr = 0;
  std::int64_t Events = 0;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct ReadRequest {
  stream::Ref Ref{};
  stream::Cursor Cursor{};

  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

struct SubscribeRequest {
  stream::Ref Ref{};
  stream::Cursor Cursor{};
  base::Duration PollInterval{};  // between reads; zero or less means 100 ms

  friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

// A chunk of output.
struct Frame {
  stream::Ref Ref{};
  std::string Stream{};  // "stdout" or "stderr" (sub-agent output is "stdout")
  std::string Text{};
  std::string State{};      // the task's state at that moment
  base::JSONMap Result{};   // the outcome, on a closing frame
  stream::Cursor Cursor{};  // after this frame
  bool Running = false;
  bool Closed = false;  // the last frame of the stream
  std::optional<std::int64_t> ExitCode{};
  std::optional<session::Event> Event{};  // a sub-agent's session event, stored form
  base::Time UpdatedAt{};

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The answer to a read: the frames after the cursor.
struct Snapshot {
  stream::Ref Ref{};
  stream::Cursor Cursor{};  // after the frames
  std::vector<Frame> Frames{};
  base::JSONMap Result{};
  bool Running = false;
  bool SupportsInput = false;
  std::optional<std::int64_t> ExitCode{};
  base::Time StartedAt{};
  base::Time UpdatedAt{};

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads task output.
class Service {
 public:
  virtual ~Service() = default;
  // The output after the request's cursor.
  virtual base::Result<Snapshot> Read(const base::Context& ctx, const ReadRequest& request) = 0;
  // Each new frame as output arrives, then one frame with Closed set once the
  // task has stopped; an error ends the sequence.
  virtual base::Seq2<Frame, base::Error> Subscribe(const base::Context& ctx,
                                                   const SubscribeRequest& request) = 0;
};

// Receives the frames of child runs as they happen.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void PublishStream(const base::Context& ctx, const Frame& frame) = 0;
};

// Reads and controls the stream of one task.
class Controller {
 public:
  virtual ~Controller() = default;
  // Stops the task.
  virtual base::Status Kill(const base::Context& ctx, const Ref& ref) = 0;
  virtual base::Result<Snapshot> Read(const base::Context& ctx, const ReadRequest& request) = 0;
  // Lets go of the stream.
  virtual base::Status Release(const base::Context& ctx, const Ref& ref) = 0;
  virtual base::Seq2<Frame, base::Error> Subscribe(const base::Context& ctx,
                                                   const SubscribeRequest& request) = 0;
  // The snapshot read from the start once the task has stopped.
  virtual base::Result<Snapshot> Wait(const base::Context& ctx, const Ref& ref) = 0;
};

// The three ids trimmed.
Ref NormalizeRef(const Ref& ref);
// Ref normalised, negative cursor values raised to 0, the event by
// session::CloneEvent; text, state, flags and time unchanged.
Frame CloneFrame(const Frame& frame);
// Ref and cursor as for frames, every frame by CloneFrame.
Snapshot CloneSnapshot(const Snapshot& snapshot);

// Keys are left out when empty, except Ref, Cursor and the times, which are
// always written; an exit code is written whenever it is present, zero too.
base::Json ToJson(const Ref& ref);
base::Json ToJson(const Cursor& cursor);
base::Json ToJson(const ReadRequest& request);
base::Json ToJson(const SubscribeRequest& request);
base::Json ToJson(const Frame& frame);
base::Json ToJson(const Snapshot& snapshot);

// A failed decode leaves `out` as it was.
base::Status FromJson(const base::Json& json, Ref& out);
base::Status FromJson(const base::Json& json, Cursor& out);
base::Status FromJson(const base::Json& json, ReadRequest& out);
base::Status FromJson(const base::Json& json, SubscribeRequest& out);
base::Status FromJson(const base::Json& json, Frame& out);
base::Status FromJson(const base::Json& json, Snapshot& out);

}  // namespace nuvrel::sdk::stream
