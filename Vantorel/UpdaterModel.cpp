/*
 * Ties the updater to the application's sharing state and preferences. create builds the model,
 * starts the updater with it as delegate, then subscribes to its availability, which is copied
 * into an observed field through the main queue. From then on the updater asks back through
 * mayPerform and feedURLString, which consult the sharing callback and the preferences on each
 * call.
 */
#include "Vantorel/UpdaterModel.h"

#include <cassert>

#include "core/updates/UpdateCheckPolicy.h"

namespace vantorel {

UpdaterError UpdaterModel::deferredWhileSharing() {
  return {"com.kelvaro.vantorel.updater", 1, "Update check deferred while sharing"};
}

UpdaterModel::UpdaterModel(Passkey, std::function<bool()> isSharing, Environment environment)
    : isSharing_(std::move(isSharing)), environment_(std::move(environment)) {}

std::shared_ptr<UpdaterModel> UpdaterModel::create(std::function<bool()> isSharing,
                                                   Environment environment) {
  assert(environment.main);
  VANTOREL_ASSERT_ON(*environment.main);
  assert(environment.preferences && environment.presenter);
  // The fields start at their defaults.
  auto model =
      std::make_shared<UpdaterModel>(Passkey{}, std::move(isSharing), std::move(environment));
  // The parameter has been moved from, so everything below reads the model's own copy.
  const Environment& env = model->environment_;

  // The updater, started at once, with this model as its delegate.
  model->controller_.set(Updater::start(env.main, env.settings, model, env.presenter));

  // Follow the updater's canCheckForUpdates, the initial value included.
  std::weak_ptr<UpdaterModel> weak = model;
  // The callback holds the queue itself, so it can post without the model. Its reference to the
  // model is weak because the model stores the observation, and a strong one could keep the model
  // alive through its own field.
  std::shared_ptr<SerialQueue> main = env.main;
  model->observation_.set(model->controller()->observeCanCheckForUpdates([weak, main] {
    main->async([weak] {
      if (auto self = weak.lock()) {
        self->canCheckForUpdates_.set(self->controller()->canCheckForUpdates());
      }
    });
  }));

  // Log which feed is in effect.
  if (std::optional<std::string> override = env.preferences->string(kFeedURLKey)) {
    model->logger_.notice("feed override in effect: %{public}s", *override);
  } else {
    model->logger_.info("feed: %{public}s", model->controller()->feedURL().value_or("none"));
  }
  return model;
}

// Must not rely on controller_, which is still empty while create is inside Updater::start.
// Returning the error refuses the check; an empty result lets it run.
Result<void, UpdaterError> UpdaterModel::mayPerform(Updater&, std::int64_t checkKind) {
  const bool sharing = isSharing_();
  const UpdateCheckPolicy::Kind kind = UpdateCheckPolicy::kind(checkKind);
  if (!UpdateCheckPolicy::allows(kind, sharing)) {
    logger_.info("scheduled update check deferred: sharing is on");
    return failure(deferredWhileSharing());
  }
  return {};
}

std::optional<std::string> UpdaterModel::feedURLString(Updater&) {
  return environment_.preferences->string(kFeedURLKey);
}

}  // namespace vantorel
