#pragma once
// The turn handle the gateway hands out, with the operations the turn's task
// and the approval flow use on it. Internal to the package.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "gateway/core/event.h"
#include "gateway/core/projection.h"
#include "gateway/core/turn.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

class turnHandle final : public TurnHandle {
 public:
  // `cancel` ends the turn's context; it is called at most once. `stored`,
  // when given, is where the log finds the stored events it publishes, to
  // hold them rather than copies; it is held weakly.
  turnHandle(std::string handle_id, std::string run_id, std::string turn_id,
             sdk::session::SessionRef ref, base::Time created_at, std::function<void()> cancel,
             const std::shared_ptr<sdk::session::SharedEventReader>& stored = nullptr);
  ~turnHandle() override;

  bool Cancel() override;
  base::Status Close() override;
  base::Time CreatedAt() const override { return created_at_; }
  base::Chan<EventEnvelope>& Events() override { return events_ch_; }
  base::Result<EventsAfterResult> EventsAfter(std::string_view cursor) const override;
  std::string HandleID() const override { return handle_id_; }
  std::string RunID() const override { return run_id_; }
  sdk::session::SessionRef SessionRef() const override { return session_ref_; }
  base::Status Submit(const base::Context& ctx, const SubmitRequest& request) override;
  std::string TurnID() const override { return turn_id_; }

  // --- For the turn's task and the approval flow.

  // Logs the envelope (an empty cursor replaced by an allocated one) and,
  // unless the handle is closed or finished, delivers it on the queue,
  // waiting while the queue is full until the reader takes one or delivery is
  // released.
  void publish(EventEnvelope envelope);
  // The projection of a session event with this handle's ids, published.
  void publishSessionEvent(const sdk::session::Event& event);
  std::string allocateCursor();
  // Stores the runner; cancels it at once when the handle was cancelled before.
  void setRunner(std::shared_ptr<sdk::runtime::Runner> runner);
  // Marks the handle finished and closes the queue, once.
  void finish();
  // Makes every waiting and later delivery give up at once.
  void releaseDelivery();

  // A fresh pending-approval slot, replacing any earlier one.
  std::shared_ptr<base::Chan<ApprovalDecision>> setPendingApproval();
  // Empties the slot when it still holds `slot`.
  void clearPendingApproval(const std::shared_ptr<base::Chan<ApprovalDecision>>& slot);
  // "<handle>-approval-review-<n>" with the next review number.
  std::string nextApprovalReviewID();
  // Counts an automatic decision; true when a denial reaches the limit (3 in
  // a row or 5 in the turn).
  bool recordApprovalReviewDecision(bool approved);
  const LiveEventIDs& ids() const { return ids_; }

 private:
  // One entry of the turn's log, far smaller than the envelope it stands
  // for (whose every payload is held inline): the session event the envelope
  // was projected from, projected again when the log is replayed, or else
  // the envelope itself (the gateway's own: approvals, failures). A stored
  // event is the store's own when that one projects the same. A streamed
  // piece, most of a long turn's log, keeps only its text; `source` is then
  // the piece without it, shared by the pieces that differ in text alone.
  struct logEntry {
    std::string Cursor{};
    std::shared_ptr<const sdk::session::Event> source{};
    std::shared_ptr<const EventEnvelope> envelope{};
    std::optional<std::string> piece{};
  };

  std::string allocateCursorLocked() const;
  // The store's own event for `event`, when replaying it gives `envelope`
  // again; none otherwise.
  sdk::session::SharedEvent storedTwin(const sdk::session::Event& event,
                                       const EventEnvelope& envelope) const;
  // Logs `entry` under the envelope's cursor (allocated when empty) and
  // delivers the envelope as publish does.
  void logAndDeliver(EventEnvelope envelope, logEntry entry);
  EventEnvelope replayed(const logEntry& entry) const;

  const std::string handle_id_;
  const std::string run_id_;
  const std::string turn_id_;
  const sdk::session::SessionRef session_ref_;
  const base::Time created_at_;
  const LiveEventIDs ids_;
  const std::function<void()> cancel_fn_;
  const std::weak_ptr<sdk::session::SharedEventReader> stored_;
  base::Chan<EventEnvelope> events_ch_{kTurnEventQueueCapacity};
  // Ended by Close or by the gateway's teardown: no delivery waits any more.
  base::Context delivery_ctx_;
  std::function<void()> release_delivery_;

  mutable std::mutex mu_;
  std::deque<logEntry> events_;
  std::shared_ptr<const sdk::session::Event> last_piece_;  // the latest piece without its text
  bool closed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::shared_ptr<sdk::runtime::Runner> runner_;
  std::shared_ptr<base::Chan<ApprovalDecision>> pending_approval_;
  std::uint64_t approval_review_seq_ = 0;
  int auto_review_consecutive_denials_ = 0;
  int auto_review_total_denials_ = 0;
};

}  // namespace nuvrel::gateway::core
