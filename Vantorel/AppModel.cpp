#include "Vantorel/AppModel.h"

#include <cassert>
#include <ctime>

#include "Vantorel/CaptureServiceChoice.h"
#include "core/support/UserFolders.h"
#include "platform/linux/desktop/AvahiDnsSdClient.h"
#include "platform/linux/desktop/BundleInfo.h"
#include "platform/linux/desktop/FilePreferences.h"
#include "platform/linux/desktop/NetlinkPathMonitor.h"
#include "platform/linux/desktop/PortHelper.h"

namespace vantorel {

namespace fs = std::filesystem;

AppModel::Environment AppModel::Environment::system(std::shared_ptr<SerialQueue> main) {
  Environment environment;
  environment.main = std::move(main);
  environment.preferences = std::make_shared<FilePreferences>();
  environment.configPath = VantorelConfig::defaultPath();
  environment.profileFolder = BundleInfo::profileFolder();
  environment.picturesFolder = vantorel::picturesFolder();
  environment.captureService = makeCaptureService(environment.preferences);
  environment.dnsSd = std::make_shared<AvahiDnsSdClient>();
  environment.pathMonitor = NetlinkPathMonitor::make();
  environment.openListenSocket = PortHelper::opener(PortHelper::installed());
  environment.updaterSettings.currentVersion = BundleInfo::version();
  environment.updaterSettings.feedURL = BundleInfo::feedURL();
  return environment;
}

const std::string& AppModel::appVersion() { return BundleInfo::version(); }
const std::string& AppModel::appBuild() { return BundleInfo::build(); }

AppModel::AppModel(Passkey, Environment environment)
    : environment_(std::move(environment)),
      namePublisher_(std::make_unique<NamePublisher>(environment_.dnsSd)) {}

std::shared_ptr<AppModel> AppModel::create(Environment environment) {
  assert(environment.main && environment.preferences && environment.captureService &&
         environment.dnsSd && environment.pathMonitor && environment.updatePresenter);
  VANTOREL_ASSERT_ON(*environment.main);
  // The fields start at their defaults (the member initialisers).
  auto model = std::make_shared<AppModel>(Passkey{}, std::move(environment));
  model->construct();
  return model;
}

void AppModel::construct() {
  // The configuration: the vendor profile, then the user's file on top.
  LoadedConfig loaded = VantorelConfig::load(environment_.configPath, environment_.profileFolder);
  config_.set(std::move(loaded.config));

  setUpAccess();

  // The capture engine.
  capture_ = CaptureEngine::create(broadcaster_, environment_.captureService,
                                   &CaptureEngine::uptime, updates_);
  capture_->setScreenHistory(screenHistory_);

  // The upload folder and the per-participant switch from the preferences.
  readUploadPreferences();
  readLookBackPreference();

  // The configuration's error, if any, is logged; the loaded record is used either way.
  if (loaded.error) {
    const std::string path = environment_.configPath.string();
    if (std::holds_alternative<VantorelConfigError>(*loaded.error)) {
      logger_.error("config at %{public}s: %{public}s", path, describe(*loaded.error));
      configErrorLine_ = "config.json: " + describe(*loaded.error);
    } else {
      logger_.error("config at %{public}s ignored: %{public}s", path, describe(*loaded.error));
      configErrorLine_ = "config.json: " + describe(*loaded.error) + "; using the defaults";
      if (accessGate_) *configErrorLine_ += ", and the room stays locked with its access code";
    }
  }

  // A stream that ends by itself comes back on the main queue.
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  capture_->setOnStop([weak, main](std::optional<CaptureServiceError> error) {
    main->async([weak, error = std::move(error)] {
      if (auto self = weak.lock()) self->captureDidStop(error);
    });
  });

  // The link monitor and its first answer.
  startLinkMonitor();

  // The server start, the first source listing and the ticker, queued so that none of them runs
  // before construction has returned.
  if (environment_.startsServer) {
    environment_.main->async([self = shared_from_this()] { self->startServer(); });
  }
  environment_.main->async([self = shared_from_this()] { self->refreshSources(); });
  scheduleTick();

  // The update scheduler.
  createUpdater();
}

void AppModel::readUploadPreferences() {
  const Preferences& preferences = *environment_.preferences;
  uploadPerParticipant_.set(preferences.boolean("uploadPerParticipant").value_or(false));
  const std::optional<std::string> folder = preferences.string("uploadFolder");
  if (folder && !folder->empty()) {
    uploadFolder_.set(fs::path(*folder));
  } else {
    uploadFolder_.set(defaultUploadFolder(environment_.picturesFolder, environment_.now()));
  }
}

fs::path AppModel::defaultUploadFolder(const fs::path& picturesFolder,
                                       std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return picturesFolder / "Vantorel Uploads" / date;
}

}  // namespace vantorel
