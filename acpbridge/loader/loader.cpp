/*
 * Answers an ACP session/load request from a session service. It builds the session ref from the
 * fixed app and user plus the trimmed request id, loads the session so that an unknown id fails
 * before anything is sent, and reads its stored events. Each event is then replayed as
 * notifications through the projector and the caller's callbacks. Modes and config options are
 * filled in only after the replay, and only by whichever providers are present.
 */
#include "acpbridge/loader/loader.h"

#include <utility>

#include "base/text/text.h"

namespace nuvrel::acpbridge::loader {

// Arguments are stored as given. NewSessionServiceLoader is the path that trims names and supplies
// a default projector; here the projector must be non-null whenever callbacks are passed.
SessionServiceLoader::SessionServiceLoader(std::shared_ptr<sdk::session::Service> sessions,
                                           std::shared_ptr<const projector::Projector> projector,
                                           std::string app_name, std::string user_id,
                                           std::shared_ptr<providers::ModeProvider> modes,
                                           std::shared_ptr<providers::ConfigProvider> config)
    : sessions_(std::move(sessions)),
      projector_(std::move(projector)),
      app_name_(std::move(app_name)),
      user_id_(std::move(user_id)),
      modes_(std::move(modes)),
      config_(std::move(config)) {}

base::Result<acp::schema::LoadSessionResponse> SessionServiceLoader::LoadSession(
    const base::Context& ctx, const acp::schema::LoadSessionRequest& request,
    std::shared_ptr<acp::PromptCallbacks> callbacks) {
  if (!sessions_)
    return std::unexpected(base::Error::New("acpbridge/loader: session service is required"));
  const sdk::session::SessionRef ref{.AppName = app_name_,
                                     .UserID = user_id_,
                                     .SessionID = base::TrimSpace(request.SessionID),
                                     .WorkspaceKey = ""};
  // Fetching the session first means an unknown id fails with the service's error before any
  // update reaches the client.
  auto loaded = sessions_->Session(ctx, ref);
  if (!loaded) return std::unexpected(loaded.error());
  // The stored history as the store keeps it: a long session is projected
  // once, not copied first.
  auto events = sdk::session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return std::unexpected(events.error());

  // Without callbacks the events are still read, so a read failure still fails the load, but
  // nothing is projected.
  if (callbacks) {
    for (const sdk::session::SharedEvent& event : *events) {
      auto notifications = projector_->ProjectNotifications(event.get());
      if (!notifications) return std::unexpected(notifications.error());
      for (const auto& notification : *notifications) {
        // The first failed send ends the load with that error, and the notifications already sent
        // stay with the client.
        if (auto sent = callbacks->SessionUpdate(ctx, notification); !sent) {
          return std::unexpected(sent.error());
        }
      }
    }
  }

  acp::schema::LoadSessionResponse out;
  // A null provider leaves its field empty. Models are never set here.
  if (modes_) {
    auto modes = modes_->SessionModes(ctx, *loaded);
    if (!modes) return std::unexpected(modes.error());
    out.Modes = std::move(*modes);
  }
  if (config_) {
    auto options = config_->SessionConfigOptions(ctx, *loaded);
    if (!options) return std::unexpected(options.error());
    out.ConfigOptions = std::move(*options);
  }
  return out;
}

std::shared_ptr<SessionServiceLoader> NewSessionServiceLoader(
    std::shared_ptr<sdk::session::Service> sessions,
    std::shared_ptr<const projector::Projector> projector, std::string_view app_name,
    std::string_view user_id, std::shared_ptr<providers::ModeProvider> modes,
    std::shared_ptr<providers::ConfigProvider> config) {
  // A null projector is replaced with an EventProjector, and app and user are trimmed, so " app "
  // and "app" name the same sessions.
  if (!projector) projector = std::make_shared<projector::EventProjector>();
  return std::make_shared<SessionServiceLoader>(std::move(sessions), std::move(projector),
                                                base::TrimSpace(app_name), base::TrimSpace(user_id),
                                                std::move(modes), std::move(config));
}

}  // namespace nuvrel::acpbridge::loader
