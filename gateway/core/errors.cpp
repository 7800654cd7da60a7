/*
 * Builds the gateway's refusals. NewError fills a user-visible record and turns it into a
 * base::Error through AsError, and each Err* helper fixes one kind, code and message. On the way
 * back, EventError recovers the record from any error, with an internal record as the fallback,
 * and ToJson writes that record for a surface. wrapSessionError turns the session store's
 * sentinels into gateway records before they reach callers.
 */
#include "gateway/core/errors.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "sdk/session/service.h"

namespace nuvrel::gateway::core {

std::string Error::Text() const {
  // For example, with Kind "not_found", Code "binding_not_found" and an empty Message, the text is
  // "not_found:binding_not_found".
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Kind + ":" + Code;
  return Kind;
}

base::Error Error::AsError() const {
  std::string text = Text();
  // Cause is copied into a local because this method is const; the local can then be moved into
  // the wrap list.
  base::Error cause = Cause;
  return base::Error::WithPayload(std::move(text), *this, {std::move(cause)});
}

std::string ErrorText(const Error* err) {
  return err == nullptr ? "<nil>" : err->Text();
}

base::Error NewError(std::string_view kind, std::string_view code, std::string message,
                     base::Error cause, std::string detail) {
  Error e;
  e.Kind = std::string(kind);
  e.Code = std::string(code);
  // Every record built here is user-visible; only EventError's internal fallback leaves
  // UserVisible false.
  e.UserVisible = true;
  e.Message = std::move(message);
  e.Detail = std::move(detail);
  e.Cause = std::move(cause);
  return e.AsError();
}

base::Error ErrSessionTargetRequired() {
  return NewError(kErrorValidation, kCodeInvalidRequest,
                  "gateway: session ref or binding key is required");
}

base::Error ErrSourceSessionRequired() {
  return NewError(kErrorValidation, kCodeInvalidRequest, "gateway: source session ref is required");
}

base::Error ErrBindingKeyRequired() {
  return NewError(kErrorValidation, kCodeInvalidRequest, "gateway: binding key is required");
}

base::Error ErrSessionIDRequired() {
  return NewError(kErrorValidation, kCodeInvalidRequest, "gateway: session id is required");
}

base::Error ErrInvalidSessionRequest(base::Error cause) {
  return NewError(kErrorValidation, kCodeInvalidRequest, "gateway: invalid session request",
                  std::move(cause));
}

base::Error ErrModeNotFound(std::string_view mode) {
  return NewError(kErrorValidation, kCodeModeNotFound,
                  base::Sprintf("gateway: unknown mode %q", mode));
}

base::Error ErrBindingNotFound() {
  return NewError(kErrorNotFound, kCodeBindingNotFound, "gateway: binding not found");
}

base::Error ErrSessionNotFound(base::Error cause) {
  return NewError(kErrorNotFound, kCodeSessionNotFound, "gateway: session not found",
                  std::move(cause));
}

base::Error ErrNoResumableSession() {
  return NewError(kErrorNotFound, kCodeNoResumableSession, "gateway: no resumable session found");
}

base::Error ErrCursorNotFound(std::string cursor) {
  // The cursor goes into Detail rather than the message, so the message stays fixed; the cause is
  // left empty.
  return NewError(kErrorNotFound, kCodeCursorNotFound, "gateway: cursor not found", {},
                  std::move(cursor));
}

base::Error ErrActiveRunConflict() {
  return NewError(kErrorConflict, kCodeActiveRunConflict,
                  "gateway: session already has an active run");
}

base::Error ErrNoActiveRun() {
  return NewError(kErrorConflict, kCodeNoActiveRun, "gateway: session has no active run");
}

base::Error ErrSessionAmbiguous() {
  return NewError(kErrorConflict, kCodeSessionAmbiguous, "gateway: session id is ambiguous");
}

base::Error ErrControlPlaneUnsupported() {
  return NewError(kErrorUnsupported, kCodeControlPlaneUnsupported,
                  "gateway: control plane is not available");
}

base::Error ErrSubmissionUnsupported() {
  return NewError(kErrorUnsupported, kCodeSubmissionUnsupported,
                  "gateway: submission is not available for this handle");
}

base::Error ErrApprovalNotPending() {
  return NewError(kErrorApproval, kCodeApprovalNotPending, "gateway: no approval is pending");
}

std::optional<Error> EventError(const base::Error& err) {
  if (!err) return std::nullopt;
  // A record found anywhere in the chain is returned as it was built, keeping its own kind, code
  // and visibility.
  if (const Error* found = base::As<Error>(err)) return *found;
  Error e;
  e.Kind = kErrorInternal;
  e.Code = kCodeInternalError;
  e.Message = err.Message();
  e.Cause = err;
  return e;
}

base::Error wrapSessionError(const base::Error& err) {
  // A nil error passes straight through, so callers can route every result through here.
  if (!err) return err;
  // The not-found check runs first, so an error that matches both sentinels becomes
  // session_not_found.
  if (base::Is(err, sdk::session::ErrSessionNotFound)) return ErrSessionNotFound(err);
  if (base::Is(err, sdk::session::ErrInvalidSession)) return ErrInvalidSessionRequest(err);
  return err;
}

base::Json ToJson(const Error& v) {
  base::Json out = base::Json::object();
  // kind is written even when it is empty, unlike the other fields.
  out["kind"] = v.Kind;
  base::PutString(out, "code", v.Code);
  base::PutBool(out, "retryable", v.Retryable);
  base::PutBool(out, "user_visible", v.UserVisible);
  base::PutString(out, "message", v.Message);
  base::PutString(out, "detail", v.Detail);
  return out;
}

}  // namespace nuvrel::gateway::core
