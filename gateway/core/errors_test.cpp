/*
 * Tests the gateway error record in five areas: how its text is chosen, what each named
 * constructor fills in, how EventError finds or builds a record from an error chain, how
 * wrapSessionError maps the session store's sentinel errors, and the record's JSON form.
 * Constructed errors are read back through base::As<Error>, which pulls the record out of a
 * base::Error. Each case therefore checks both the record's fields and the wrapping error's
 * message. The tests are table-driven, and each failure is tagged with its case name or message.
 */
#include "gateway/core/errors.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "sdk/session/service.h"

namespace nuvrel::gateway::core {
namespace {

// Text uses Message when it is set, else Kind and Code joined by a colon, else Kind alone. For
// example, a blank message with kind conflict and code active_run_conflict gives
// conflict:active_run_conflict.
TEST(ErrorTest, TextFollowsMessageThenKindAndCode) {
  struct Case {
    const char* name;
    Error record;
    std::string want;
  };
  // Builds a record field by field, so each case varies only kind, code and message while every
  // other field keeps its default.
  auto make = [](std::string kind, std::string code, std::string message) {
    Error e;
    e.Kind = std::move(kind);
    e.Code = std::move(code);
    e.Message = std::move(message);
    return e;
  };
  const Case cases[] = {
      {"message wins", make("conflict", "active_run_conflict", "busy"), "busy"},
      {"kind and code, no blanks", make("conflict", "active_run_conflict", ""),
       "conflict:active_run_conflict"},
      {"kind alone", make("internal", "", ""), "internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.Text(), c.want) << c.name;
    // ErrorText, the record's Text and AsError().Message() must agree for every case.
    EXPECT_EQ(ErrorText(&c.record), c.want) << c.name;
    EXPECT_EQ(c.record.AsError().Message(), c.want) << c.name;
  }
  // A null record reads as the placeholder text.
  EXPECT_EQ(ErrorText(nullptr), "<nil>");
}

// Every constructor in the table must give a user-visible, non-retryable record whose message the
// base::Error carries unchanged. ErrModeNotFound quotes the mode with its newline escaped.
// ErrCursorNotFound keeps its cursor in Detail, not in the message.
TEST(ErrorTest, ConstructorsCarryKindCodeAndMessage) {
  struct Case {
    base::Error err;
    const char* kind;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {ErrSessionTargetRequired(), "validation", "invalid_request",
       "gateway: session ref or binding key is required"},
      {ErrSourceSessionRequired(), "validation", "invalid_request",
       "gateway: source session ref is required"},
      {ErrBindingKeyRequired(), "validation", "invalid_request",
       "gateway: binding key is required"},
      {ErrSessionIDRequired(), "validation", "invalid_request", "gateway: session id is required"},
      {ErrInvalidSessionRequest({}), "validation", "invalid_request",
       "gateway: invalid session request"},
      {ErrModeNotFound("plan\n"), "validation", "mode_not_found",
       "gateway: unknown mode \"plan\\n\""},
      {ErrBindingNotFound(), "not_found", "binding_not_found", "gateway: binding not found"},
      {ErrSessionNotFound(), "not_found", "session_not_found", "gateway: session not found"},
      {ErrNoResumableSession(), "not_found", "no_resumable_session",
       "gateway: no resumable session found"},
      {ErrCursorNotFound("c-9"), "not_found", "cursor_not_found", "gateway: cursor not found"},
      {ErrActiveRunConflict(), "conflict", "active_run_conflict",
       "gateway: session already has an active run"},
      {ErrNoActiveRun(), "conflict", "no_active_run", "gateway: session has no active run"},
      {ErrSessionAmbiguous(), "conflict", "session_ambiguous", "gateway: session id is ambiguous"},
      {ErrControlPlaneUnsupported(), "unsupported", "control_plane_unsupported",
       "gateway: control plane is not available"},
      {ErrSubmissionUnsupported(), "unsupported", "submission_unsupported",
       "gateway: submission is not available for this handle"},
      {ErrApprovalNotPending(), "approval", "approval_not_pending",
       "gateway: no approval is pending"},
  };
  for (const Case& c : cases) {
    // As returns null when the error holds no gateway record, so the ASSERT stops the loop before
    // the pointer is dereferenced.
    const Error* record = base::As<Error>(c.err);
    ASSERT_NE(record, nullptr) << c.message;
    EXPECT_EQ(record->Kind, c.kind) << c.message;
    EXPECT_EQ(record->Code, c.code) << c.message;
    EXPECT_EQ(record->Message, c.message);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_TRUE(record->UserVisible) << c.message;
    EXPECT_FALSE(record->Retryable) << c.message;
  }
  const base::Error cursor = ErrCursorNotFound("c-9");
  EXPECT_EQ(base::As<Error>(cursor)->Detail, "c-9");
}

// EventError gives nothing for an empty error and a fresh internal, hidden record for a foreign
// error. A gateway record found anywhere in the chain is returned as it is.
TEST(ErrorTest, EventErrorFindsTheRecordOrMakesAnInternalOne) {
  EXPECT_FALSE(EventError(base::Error()).has_value());

  const base::Error plain = base::Error::New("disk on fire");
  auto internal = EventError(plain);
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(internal->Kind, "internal");
  EXPECT_EQ(internal->Code, "internal_error");
  EXPECT_EQ(internal->Message, "disk on fire");
  EXPECT_FALSE(internal->UserVisible);
  EXPECT_FALSE(internal->Retryable);
  // The internal record keeps the original error as its cause, so identity checks through Unwrap
  // still reach it.
  EXPECT_TRUE(internal->Unwrap().SameAs(plain));

  // A gateway error wrapped two levels deep is found and returned as it is.
  const base::Error deep =
      base::Errorf("runner: %w", base::Errorf("agent: %w", ErrActiveRunConflict()));
  auto found = EventError(deep);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Code, "active_run_conflict");
  EXPECT_EQ(found->Message, "gateway: session already has an active run");
  EXPECT_TRUE(found->UserVisible);
}

// wrapSessionError turns the store's not-found and invalid-session sentinels into gateway records
// at any wrapping depth and keeps the whole input as the cause. Any other error, and the empty
// error, comes back as the same object.
TEST(ErrorTest, WrapSessionErrorMapsTheStoreSentinelsAnywhereInTheChain) {
  namespace session = sdk::session;
  const base::Error not_found_deep = base::Errorf(
      "file store: %w", base::Errorf("load %q: %w", "s1", session::ErrSessionNotFound));
  const base::Error invalid = base::Errorf("file store: %w", session::ErrInvalidSession);
  const base::Error other = base::Error::New("permission denied");

  struct Case {
    const char* name;
    base::Error in;
    const char* want_code;  // null: returned unchanged
  };
  const Case cases[] = {
      {"not found two levels deep", not_found_deep, kCodeSessionNotFound},
      {"bare not found", session::ErrSessionNotFound, kCodeSessionNotFound},
      {"invalid session", invalid, kCodeInvalidRequest},
      {"other error", other, nullptr},
      {"nil", base::Error(), nullptr},
  };
  for (const Case& c : cases) {
    const base::Error got = wrapSessionError(c.in);
    if (c.want_code == nullptr) {
      EXPECT_TRUE(got.SameAs(c.in)) << c.name;
      continue;
    }
    const Error* record = base::As<Error>(got);
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->Code, c.want_code) << c.name;
    EXPECT_TRUE(record->UserVisible) << c.name;
    // The store's own error is the cause, and unwrapping reaches it.
    EXPECT_TRUE(record->Unwrap().SameAs(c.in)) << c.name;
    // base::Is looks through the new record to the input, and through the input to the sentinel.
    EXPECT_TRUE(base::Is(got, c.in)) << c.name;
  }
  // The mapped message is the gateway's own text, not the store's wrapped text.
  const base::Error mapped = wrapSessionError(not_found_deep);
  EXPECT_EQ(mapped.Message(), "gateway: session not found");
  EXPECT_TRUE(base::Is(mapped, session::ErrSessionNotFound));
}

TEST(ErrorTest, JsonWritesKindAlwaysAndLeavesOutEmptiesAndTheCause) {
  Error bare;
  bare.Kind = "internal";
  EXPECT_EQ(base::MustMarshal(ToJson(bare)), R"({"kind":"internal"})");

  const base::Error err = ErrCursorNotFound("c<1>");
  const Error* full = base::As<Error>(err);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(base::MustMarshal(ToJson(*full)),
            R"({"kind":"not_found","code":"cursor_not_found","user_visible":true,)"
            R"("message":"gateway: cursor not found","detail":"c\u003c1\u003e"})");
}

}  // namespace
}  // namespace nuvrel::gateway::core
