#pragma once
// The JSON-RPC 2.0 peer under both sides of ACP: one connection over a byte
// input and a byte output carries requests, replies and notifications in both
// directions, one JSON object per line. It does not know ACP: it routes by the
// presence of a method and an id, hands requests and notifications to two
// handlers, and matches replies to waiting calls by id.
//
//   Conn conn(std::move(reader), std::move(writer));
//   std::thread loop([&] { conn.Serve(ctx, on_request, on_notification); });
//   auto result = conn.Call(ctx, "initialize", params);  // raw JSON text
//
// Threads: Serve's loop reads, handles notifications and resolves replies in
// the order the peer wrote them; requests run on a bounded set of threads
// that the connection owns and joins (Wait, or the destructor), each request
// on one thread, side by side up to the bound; the ones beyond it wait, in
// the order they came, for a thread to finish. Serve returns without waiting
// for them; their replies are still written.
//
// A request that no peer could answer still gets its error reply: a message
// with an id and a blank method is an invalid request (-32600), and a line
// over the limit a parse error (-32700) to the id its head gives.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "acp/jsonrpc/message.h"
#include "acp/jsonrpc/stream.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/task_group.h"

namespace nuvrel::acp::jsonrpc {

// A request handler's answer when the reply must be followed by more: the
// reply carries `Payload`, and `AfterWrite` runs on the request's thread once
// the reply has been written, so whatever it sends follows the reply.
struct PostWriteResult {
  std::string Payload{};               // raw JSON text of the result; empty sends {}
  std::function<void()> AfterWrite{};  // may be empty
};

// Answers one request: a result (a PostWriteResult without AfterWrite for a
// plain one), or an error sent in its place. Runs on a request thread with
// the context given to Serve.
using RequestHandler =
    std::function<std::expected<PostWriteResult, RPCError>(const base::Context&, const Message&)>;
// Handles one notification on the read loop: nothing else is read until it
// returns, so it must not wait for a reply of this connection.
using NotificationHandler = std::function<void(const base::Context&, const Message&)>;
// Sees a request on the read loop as soon as it is read, before it waits for
// a thread: in the order the peer wrote it among the notifications. The same
// rules as a notification handler's apply.
using RequestReadHandler = std::function<void(const base::Context&, const Message&)>;

struct ConnOptions {
  // The longest line read, in bytes without its "\n"; a longer one is read
  // through without being held and answered as a parse error.
  size_t MaxLineBytes = size_t{32} << 20;
  // The most requests handled at once; a peer that pipelines thousands of
  // them does not get a thread each. A request that blocks until another
  // request of the same peer arrives (a wait for a terminal that a later
  // kill ends, say) could wait for a thread while this many others block.
  int MaxRequestThreads = 64;
};

class Conn {
 public:
  Conn(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, ConnOptions options = {});
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Joins the request threads (see Wait). Serve must have returned; a reply
  // blocked on a peer that stopped reading holds this up until the peer
  // reads or goes away.
  ~Conn();

  // Runs the read loop until the input ends (none), `ctx` ends (its error;
  // a ClosableReader is closed to end a blocked read) or reading fails (the
  // read error). Calls still waiting then fail, and so does every later
  // Call. Runs once per connection.
  base::Status Serve(const base::Context& ctx, RequestHandler on_request,
                     NotificationHandler on_notification,
                     RequestReadHandler on_request_read = nullptr);

  // Sends a request and waits for its reply: the reply's result as raw JSON
  // text ("null" when it had none), the reply's error as FormatRPCError
  // gives it, or ctx's error when ctx ends first. Without params the request
  // carries "params":null.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method);
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const Json& params);
  // The same, with the result decoded into `out` by the ADL function
  // `base::Status FromJson(const base::Json&, T&)`; numbers keep their digits.
  template <typename T>
  base::Status Call(const base::Context& ctx, std::string_view method, const Json& params, T& out) {
    auto text = Call(ctx, method, params);
    if (!text) return std::unexpected(text.error());
    return decodeResult(*text, [&out](const Json& tree) { return FromJson(tree, out); });
  }

  // Sends a notification; returns the write's error.
  base::Status Notify(std::string_view method);
  base::Status Notify(std::string_view method, const Json& params);

  // Blocks until every request thread started so far has finished. Never
  // call it from a handler.
  void Wait();

  // The largest the read buffer has been, in bytes: the longest line read
  // (at most half as much again), never a line over the limit.
  size_t ReadBufferPeak() const { return read_peak_.load(); }

 private:
  using Slot = base::Chan<Message>;

  static base::Status decodeResult(std::string_view text,
                                   const std::function<base::Status(const Json&)>& decode);
  base::Error readLoop(const base::Context& ctx, RequestHandler on_request,
                       const NotificationHandler& on_notification,
                       const RequestReadHandler& on_request_read);
  base::Status writeLine(std::string line);
  base::Status writeMessage(const Message& message);
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 std::string params);
  base::Status notify(std::string_view method, std::string params);
  void serveRequest(const base::Context& ctx, const RequestHandler& on_request,
                    const Message& request);
  // The error reply to a line over the limit, to the id its head gives.
  void answerTooLong(std::string_view head);
  void resolvePending(const Message& reply);
  void failPending(const base::Error& cause);

  const std::shared_ptr<Reader> reader_;
  const std::shared_ptr<Writer> writer_;
  const ConnOptions options_;

  std::mutex write_mu_;

  std::mutex pending_mu_;
  std::unordered_map<int64_t, std::shared_ptr<Slot>> pending_;
  bool served_ = false;            // Serve has been called
  std::optional<RPCError> ended_;  // set once Serve returned: what later calls get
  std::atomic<int64_t> next_id_{0};

  std::atomic<size_t> read_peak_{0};

  // A request thread stays a while for the next request: a call's round
  // trip would otherwise be mostly the start of a thread.
  static constexpr std::chrono::seconds kKeepIdle{10};
  // Last, so that it is joined before anything the request threads use goes.
  base::TaskGroup requests_;
};

}  // namespace nuvrel::acp::jsonrpc
