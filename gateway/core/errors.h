#pragma once
// The gateway's typed refusals. An Error record travels as the payload of a
// base::Error, so every gateway operation returns plain base::Error values and
// a surface finds the record with base::As<Error> through any number of wraps.
// The base::Error made from a record has the record's text and wraps its cause,
// so base::Is sees through a gateway error to the store error behind it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::gateway::core {

using ErrorKind = std::string;
inline constexpr char kErrorValidation[] = "validation";
inline constexpr char kErrorNotFound[] = "not_found";
inline constexpr char kErrorConflict[] = "conflict";
inline constexpr char kErrorUnsupported[] = "unsupported";
inline constexpr char kErrorApproval[] = "approval";
inline constexpr char kErrorInternal[] = "internal";

// Stable codes of the gateway's errors.
inline constexpr char kCodeInvalidRequest[] = "invalid_request";
inline constexpr char kCodeModeNotFound[] = "mode_not_found";
inline constexpr char kCodeBindingNotFound[] = "binding_not_found";
inline constexpr char kCodeSessionNotFound[] = "session_not_found";
inline constexpr char kCodeNoResumableSession[] = "no_resumable_session";
inline constexpr char kCodeCursorNotFound[] = "cursor_not_found";
inline constexpr char kCodeActiveRunConflict[] = "active_run_conflict";
inline constexpr char kCodeNoActiveRun[] = "no_active_run";
inline constexpr char kCodeSessionAmbiguous[] = "session_ambiguous";
inline constexpr char kCodeControlPlaneUnsupported[] = "control_plane_unsupported";
inline constexpr char kCodeSubmissionUnsupported[] = "submission_unsupported";
inline constexpr char kCodeApprovalNotPending[] = "approval_not_pending";
inline constexpr char kCodeInternalError[] = "internal_error";

// The gateway error record.
struct Error : base::ErrorPayload {
  ErrorKind Kind{};
  std::string Code{};
  bool Retryable = false;  // never set by the gateway
  bool UserVisible = false;
  std::string Message{};
  std::string Detail{};
  base::Error Cause{};  // not serialised

  // The error's text: Message; else "<kind>:<code>"; else the kind.
  std::string Text() const;
  const base::Error& Unwrap() const { return Cause; }
  // A base::Error carrying a copy of this record, with Text() as its message
  // and wrapping Cause.
  base::Error AsError() const;
};

// Text() of a record, "<nil>" for none.
std::string ErrorText(const Error* err);

// A user-visible gateway error.
base::Error NewError(std::string_view kind, std::string_view code, std::string message,
                     base::Error cause = {}, std::string detail = {});

// One constructor per refusal of the gateway.
base::Error ErrSessionTargetRequired();  // "gateway: session ref or binding key is required"
base::Error ErrSourceSessionRequired();  // "gateway: source session ref is required"
base::Error ErrBindingKeyRequired();     // "gateway: binding key is required"
base::Error ErrSessionIDRequired();      // "gateway: session id is required"
base::Error ErrInvalidSessionRequest(base::Error cause);  // "gateway: invalid session request"
base::Error ErrModeNotFound(std::string_view mode);       // "gateway: unknown mode %q"
base::Error ErrBindingNotFound();                         // "gateway: binding not found"
base::Error ErrSessionNotFound(base::Error cause = {});   // "gateway: session not found"
base::Error ErrNoResumableSession();                      // "gateway: no resumable session found"
base::Error ErrCursorNotFound(std::string cursor);  // "gateway: cursor not found", detail cursor
base::Error ErrActiveRunConflict();                 // "gateway: session already has an active run"
base::Error ErrNoActiveRun();                       // "gateway: session has no active run"
base::Error ErrSessionAmbiguous();                  // "gateway: session id is ambiguous"
base::Error ErrControlPlaneUnsupported();           // "gateway: control plane is not available"
base::Error ErrSubmissionUnsupported();  // "gateway: submission is not available for this handle"
base::Error ErrApprovalNotPending();     // "gateway: no approval is pending"

// The record of any error: none for nil; the gateway record `err` is or wraps;
// otherwise an internal_error record with the error's text, not user-visible,
// wrapping `err`.
std::optional<Error> EventError(const base::Error& err);

// Maps the session store's sentinels, found anywhere in the wrap chain, to
// session_not_found and invalid_request (the store's error as cause); any
// other error comes back unchanged.
base::Error wrapSessionError(const base::Error& err);

// JSON form: "kind" always, the rest left out when empty; the cause is not written.
base::Json ToJson(const Error& v);

}  // namespace nuvrel::gateway::core
