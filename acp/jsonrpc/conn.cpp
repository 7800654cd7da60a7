#include "acp/jsonrpc/conn.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/line_scanner.h"

namespace nuvrel::acp::jsonrpc {
namespace {

// The loop's end cause when the input ended cleanly.
const base::Error kEndOfInput = base::Error::New("EOF");

// What calls still waiting get when the loop ends with `cause`.
RPCError pendingRPCError(const base::Error& cause) {
  if (base::Is(cause, kEndOfInput)) return {kServerError, "connection closed before response", ""};
  return {kServerError, cause.Message(), ""};
}

// The pending-call key of a reply's id: an integer as it is, any other
// number truncated toward zero; nothing for a text, an object or a number
// out of range.
std::optional<int64_t> IDKey(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  const char* end = raw.data() + raw.size();
  int64_t key = 0;
  auto [int_end, int_err] = std::from_chars(raw.data(), end, key);
  if (int_err == std::errc() && int_end == end) return key;
  double real = 0;
  auto [real_end, real_err] = std::from_chars(raw.data(), end, real);
  if (real_err != std::errc() || real_end != end || !std::isfinite(real)) return std::nullopt;
  real = std::trunc(real);
  // 2^63 is exact as a double; anything from it up does not fit.
  if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(real);
}

std::string Quoted(std::string_view text) {
  return base::MustMarshal(Json(text));
}

const Message& ParseErrorReply() {
  static const Message reply{.JSONRPC = "2.0",
                             .Error = RPCError{.Code = kParseError, .Message = "parse error"}};
  return reply;
}

}  // namespace

Conn::Conn(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, ConnOptions options)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      options_(options),
      requests_(kKeepIdle, options.MaxRequestThreads) {}

Conn::~Conn() {
  requests_.Wait();
}

void Conn::Wait() {
  requests_.Wait();
}

base::Status Conn::Serve(const base::Context& ctx, RequestHandler on_request,
                         NotificationHandler on_notification, RequestReadHandler on_request_read) {
  {
    std::lock_guard lk(pending_mu_);
    if (served_) return std::unexpected(base::Error::New("acp/jsonrpc: conn already served"));
    served_ = true;
  }
  base::Error end = readLoop(ctx, std::move(on_request), on_notification, on_request_read);
  failPending(end);
  if (base::Is(end, kEndOfInput)) return base::Ok();
  return std::unexpected(end);
}

base::Error Conn::readLoop(const base::Context& ctx, RequestHandler on_request,
                           const NotificationHandler& on_notification,
                           const RequestReadHandler& on_request_read) {
  if (!reader_) return base::Error::New("acp/jsonrpc: conn has no reader");
  // The watcher: when ctx ends, a blocked read is woken by closing the reader.
  // It is removed (waiting for a running callback) before this returns.
  base::Registration watcher;
  if (auto closable = std::dynamic_pointer_cast<ClosableReader>(reader_)) {
    watcher = ctx.OnDone([closable] { closable->Close(); });
  }
  // Request threads may outlive this call; they share the handler.
  auto handler = std::make_shared<const RequestHandler>(std::move(on_request));
  LineScanner lines(*reader_, options_.MaxLineBytes);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto line = lines.Next();
    read_peak_.store(lines.Peak());
    if (!line || !*line) {
      if (ctx.Done()) return ctx.Err();
      return line ? kEndOfInput : line.error();
    }
    if ((*line)->too_long) {
      answerTooLong((*line)->text);
      continue;
    }
    base::Result<Message> message = DecodeMessage((*line)->text);
    if (!message) {
      // Nobody waits for this reply; a failed write shows on the next one.
      (void)writeMessage(ParseErrorReply());
      continue;
    }
    if (message->JSONRPC.empty()) message->JSONRPC = "2.0";
    const bool has_method = !message->Method.empty();
    const bool has_id = !message->ID.empty();
    if (has_method && has_id) {
      if (on_request_read) on_request_read(ctx, *message);
      requests_.Go([this, ctx, handler, request = std::move(*message)] {
        serveRequest(ctx, *handler, request);
      });
    } else if (has_method) {
      if (on_notification) on_notification(ctx, *message);
    } else if (message->HasMethod) {
      // A blank method names nothing to run; a notification gets no reply.
      if (has_id) {
        (void)writeMessage(
            Message{.JSONRPC = "2.0",
                    .ID = message->ID,
                    .Error = RPCError{.Code = kInvalidRequest, .Message = "invalid request"}});
      }
    } else if (has_id) {
      resolvePending(*message);
    }
  }
}

void Conn::answerTooLong(std::string_view head) {
  const MessageHead known = DecodeMessageHead(head);
  if (known.Reply) {
    // The peer's reply to a call of ours: the call fails rather than wait.
    if (!known.ID.empty()) {
      resolvePending(
          Message{.JSONRPC = "2.0",
                  .ID = known.ID,
                  .Error = RPCError{.Code = kParseError, .Message = "reply over the size limit"}});
    }
    return;
  }
  Message reply = ParseErrorReply();
  reply.ID = known.ID;
  (void)writeMessage(reply);
}

void Conn::serveRequest(const base::Context& ctx, const RequestHandler& on_request,
                        const Message& request) {
  Message reply{.JSONRPC = "2.0", .ID = request.ID};
  std::function<void()> after_write;
  if (!on_request) {
    reply.Error = RPCError{.Code = kMethodNotFound, .Message = "method not found"};
  } else if (auto answer = on_request(ctx, request); !answer) {
    reply.Error = std::move(answer.error());
  } else {
    reply.Result = answer->Payload.empty() ? std::string("{}") : std::move(answer->Payload);
    after_write = std::move(answer->AfterWrite);
  }
  // A reply that cannot be encoded or written is lost, and nothing follows it.
  if (writeMessage(reply) && after_write) after_write();
}

base::Status Conn::writeLine(std::string line) {
  if (!writer_) return std::unexpected(base::Error::New("acp/jsonrpc: conn has no writer"));
  line += '\n';
  std::lock_guard lk(write_mu_);
  return writer_->Write(line);
}

base::Status Conn::writeMessage(const Message& message) {
  auto line = EncodeMessage(message);
  if (!line) return std::unexpected(line.error());
  return writeLine(std::move(*line));
}

base::Result<std::string> Conn::Call(const base::Context& ctx, std::string_view method) {
  return call(ctx, method, MustMarshalRaw(nullptr));
}

base::Result<std::string> Conn::Call(const base::Context& ctx, std::string_view method,
                                     const Json& params) {
  return call(ctx, method, MustMarshalRaw(&params));
}

base::Result<std::string> Conn::call(const base::Context& ctx, std::string_view method,
                                     std::string params) {
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  const int64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>(1);
  {
    std::lock_guard lk(pending_mu_);
    // Nothing reads replies any more: fail now rather than wait for ctx.
    if (ended_) return std::unexpected(FormatRPCError(ended_));
    pending_.emplace(id, slot);
  }
  struct Unregister {
    Conn* conn;
    int64_t id;
    ~Unregister() {
      std::lock_guard lk(conn->pending_mu_);
      conn->pending_.erase(id);
    }
  } unregister{this, id};

  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                     ",\"method\":" + Quoted(method) + ",\"params\":" + params + "}";
  if (auto st = writeLine(std::move(line)); !st) return std::unexpected(st.error());
  std::optional<Message> reply = slot->Pop(ctx);
  if (!reply) return std::unexpected(ctx.Err());
  if (reply->Error) return std::unexpected(FormatRPCError(reply->Error));
  return reply->Result.empty() ? std::string("null") : std::move(reply->Result);
}

base::Status Conn::decodeResult(std::string_view text,
                                const std::function<base::Status(const Json&)>& decode) {
  auto tree = base::Parse(text, {.keep_number_text = true});
  if (!tree) return std::unexpected(tree.error());
  return decode(*tree);
}

base::Status Conn::Notify(std::string_view method) {
  return notify(method, MustMarshalRaw(nullptr));
}

base::Status Conn::Notify(std::string_view method, const Json& params) {
  return notify(method, MustMarshalRaw(&params));
}

base::Status Conn::notify(std::string_view method, std::string params) {
  return writeLine("{\"jsonrpc\":\"2.0\",\"method\":" + Quoted(method) + ",\"params\":" + params +
                   "}");
}

void Conn::resolvePending(const Message& reply) {
  std::optional<int64_t> key = IDKey(reply.ID);
  if (!key) return;
  std::lock_guard lk(pending_mu_);
  auto it = pending_.find(*key);
  // A slot holds one reply: a second one for the same id is dropped.
  if (it != pending_.end()) (void)it->second->TryPush(reply);
}

void Conn::failPending(const base::Error& cause) {
  const RPCError error = pendingRPCError(cause);
  std::lock_guard lk(pending_mu_);
  ended_ = error;
  for (auto& [id, slot] : pending_) {
    // A slot already full keeps its real reply.
    (void)slot->TryPush(Message{.JSONRPC = "2.0", .ID = std::to_string(id), .Error = error});
  }
  pending_.clear();
}

}  // namespace nuvrel::acp::jsonrpc
