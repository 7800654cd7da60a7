#pragma once
// An optional capability of a session Service (found with
// std::dynamic_pointer_cast): a one-time claim, kept beside a session in its
// store, that this program itself started a sub-agent for that session. The
// sub-agent's program redeems it once at start; a parent session id that
// merely reached an environment (a project's .envrc, a terminal opened by an
// agent) comes with no claim, so it never makes a session a child.

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

class ChildClaims {
 public:
  virtual ~ChildClaims() = default;
  // A new claim for the existing session `parent`: its token, a secret the
  // store's own files alone can match. ErrSessionNotFound for an unknown
  // session.
  virtual base::Result<std::string> IssueChildClaim(const base::Context& ctx,
                                                    const SessionRef& parent) = 0;
  // Whether a claim with `token` stood for `parent`; it is gone afterwards,
  // so a second redeem of it, by anyone, is false.
  virtual bool RedeemChildClaim(const base::Context& ctx, const SessionRef& parent,
                                std::string_view token) = 0;
};

}  // namespace nuvrel::sdk::session
