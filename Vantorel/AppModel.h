// The coordinator: the one long-lived object of the application.
//
// AppModel owns every other long-lived object (configuration record, frame broadcaster, capture
// engine, name publisher, link monitor, stream server, upload controller, and as it arrives the
// update scheduler) and holds every value the menu shows. It is one class whose members are
// defined over several files by concern:
//   AppModel.cpp         construction, observation, version, upload preferences at start-up
//   AppModelServer.cpp   starting the stream server
//   AppModelSharing.cpp  sources, selection, starting and stopping sharing
//   AppModelTick.cpp     the once-a-second tick and the status lines
//   AppModelUploads.cpp  upload folder, switch and counters
//   AppModelDesktop.cpp  what the menu asks of the desktop (folder chooser, file manager,
//                        browser, clipboard)
//   AppModelPresence.cpp the link monitor, the preferred address and the published name
//   AppModelAccess.cpp   the room's access code and the join page
//   AppModelUpdates.cpp  the update scheduler
//
// Threading: every member runs on the main queue given at creation, including create(); every
// observed field is written there. Callbacks from other threads only schedule work on that queue
// and hold the model weakly. The SharingFlag is the one piece other threads read.
//
// Observation: the observed fields notify changes() with their name after a write that changed
// the value; a write of an equal value notifies nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantorel/ChangeRegistry.h"
#include "Vantorel/HeadlessUpdatePresenter.h"
#include "Vantorel/SharingFlag.h"
#include "Vantorel/UpdaterModel.h"
#include "core/capture/CaptureEngine.h"
#include "core/capture/CaptureService.h"
#include "core/capture/CaptureSource.h"
#include "core/capture/FrameBroadcaster.h"
#include "core/capture/UpdateBroadcaster.h"
#include "core/config/VantorelConfig.h"
#include "core/http/AccessGate.h"
#include "core/http/ListenSocket.h"
#include "core/http/StreamServer.h"
#include "core/lookback/ScreenHistory.h"
#include "core/pages/JoinPage.h"
#include "core/presence/DnsSdClient.h"
#include "core/presence/LinkMonitor.h"
#include "core/presence/LocalAddresses.h"
#include "core/presence/NamePublisher.h"
#include "core/presence/PathMonitor.h"
#include "core/support/Guarded.h"
#include "core/support/Logger.h"
#include "core/support/Preferences.h"
#include "core/support/SerialQueue.h"
#include "core/support/Shell.h"
#include "core/uploads/UploadController.h"

namespace vantorel {

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // What the coordinator is given instead of reaching for the system itself, so tests can inject
  // every piece. Environment::system() gives the real ones.
  struct Environment {
    // The "main" queue every member runs on. Required.
    std::shared_ptr<SerialQueue> main;
    // The per-user preferences store ("uploadFolder", "uploadPerParticipant"). Required.
    std::shared_ptr<Preferences> preferences;
    // The user's configuration file (VantorelConfig::defaultPath()).
    std::filesystem::path configPath;
    // The vendor profile folder ("Profile" in the resources folder), or none.
    std::optional<std::filesystem::path> profileFolder;
    // The user's pictures folder, the root of the default upload folder.
    std::filesystem::path picturesFolder;
    // The screen-capture service the capture engine runs on. Required.
    std::shared_ptr<CaptureService> captureService;
    // The multicast-DNS daemon the name publisher registers with. Required.
    std::shared_ptr<DnsSdClient> dnsSd;
    // The network path the link monitor follows. Required.
    std::shared_ptr<PathMonitor> pathMonitor;
    // The machine's usable IPv4 addresses, asked at server start and every 5th tick.
    std::function<std::vector<LocalAddresses::Entry>()> interfaces = LocalAddresses::interfaces;
    // The wall clock; the default upload folder is named after its date.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // Seconds the ticker sleeps between ticks (tests shorten it).
    double tickInterval = 1.0;
    // The desktop's shell (clipboard, browser, file manager, folder chooser), or none: then the
    // desktop actions do nothing (headless runs).
    std::shared_ptr<Shell> shell;
    // The stream server's listening socket for a port (empty: bound in this process only; the
    // system's opener also asks the privileged port helper).
    ListenSocket::Opener openListenSocket;
    // Whether construction queues the server start. Tests of the other parts turn it off so that
    // no listener opens on the configured port.
    bool startsServer = true;
    // What the user sees of update checks: log lines unless the tray's dialogs replace them.
    std::shared_ptr<UpdatePresenter> updatePresenter = std::make_shared<HeadlessUpdatePresenter>();
    // The update checker's version, built-in feed, schedule and limits.
    Updater::Settings updaterSettings;

    // The real services: FilePreferences, the XDG folders, the installed resources, the
    // session's capture service (makeCaptureService), avahi-daemon, rtnetlink, and update checks
    // of the built-in feed.
    static Environment system(std::shared_ptr<SerialQueue> main);
  };

  // Runs the construction sequence and returns the coordinator. Call on environment.main.
  // Cannot fail: a broken configuration is logged and replaced by defaults.
  [[nodiscard]] static std::shared_ptr<AppModel> create(Environment environment);

  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // The bundle's version and build number, "0" when unknown; fixed for the process.
  static const std::string& appVersion();
  static const std::string& appBuild();

  // Observers of the observed fields. Main queue only.
  ChangeRegistry& changes() { return changes_; }
  const SerialQueue& mainQueue() const { return *environment_.main; }

  // ---- Observed state, read on the main queue.
  const VantorelConfig& config() const { return config_.get(); }
  const std::vector<CaptureSource>& sources() const { return sources_.get(); }
  const std::optional<std::string>& selectedID() const { return selectedID_.get(); }
  bool isSharing() const { return isSharing_.get(); }
  // A start asked for has not been answered yet (on Wayland: the desktop's portal is asked).
  bool isStartingShare() const { return isStarting_.get(); }
  std::int64_t viewerCount() const { return viewerCount_.get(); }
  const std::optional<std::string>& serverURL() const { return serverURL_.get(); }
  const std::optional<std::string>& serverError() const { return serverError_.get(); }
  // "Port 80 is not available; using 8080" while the server listens on a fallback port; none
  // otherwise.
  const std::optional<std::string>& serverNotice() const { return serverNotice_.get(); }
  const std::optional<std::string>& nameURL() const { return nameURL_.get(); }
  const std::optional<std::string>& nameError() const { return nameError_.get(); }
  const std::optional<std::string>& captureError() const { return captureError_.get(); }
  const std::optional<std::string>& permissionHint() const { return permissionHint_.get(); }
  // The update scheduler, set at the end of construction.
  const std::shared_ptr<UpdaterModel>& updater() const { return updater_.get(); }
  bool isWired() const { return isWired_.get(); }
  std::int64_t motionFPS() const { return motionFPS_.get(); }
  double measuredMbps() const { return measuredMbps_.get(); }
  bool uploadsEnabled() const { return uploadsEnabled_.get(); }
  const std::filesystem::path& uploadFolder() const { return uploadFolder_.get(); }
  bool uploadPerParticipant() const { return uploadPerParticipant_.get(); }
  const std::optional<std::string>& uploadError() const { return uploadError_.get(); }
  const std::optional<std::string>& lastHost() const { return lastHost_.get(); }
  std::uint16_t boundPort() const { return boundPort_.get(); }
  // Ticks run so far (not observed).
  std::int64_t tickCount() const { return tickCount_; }
  // The stream server, set only once it listens.
  const std::shared_ptr<StreamServer>& server() const { return server_.get(); }
  // The link monitor, set during construction.
  const std::shared_ptr<LinkMonitor>& linkMonitor() const { return linkMonitor_.get(); }

  // ---- Shared with other components (not observed).
  const std::shared_ptr<FrameBroadcaster>& broadcaster() const { return broadcaster_; }
  const std::shared_ptr<SharingFlag>& sharingFlag() const { return sharingFlag_; }
  const std::shared_ptr<CaptureEngine>& capture() const { return capture_; }

  // ---- Sharing (AppModelSharing.cpp).
  // Re-lists the sources and repairs the selection: a listing failure empties `sources` and shows
  // its description as `permissionHint` (the selection stays); an empty listing shows the
  // permission text; a selection that is no longer listed (or none) stops sharing and moves to
  // the first display, else the first source, else none. `done` (optional) runs on the main
  // queue once the listing has been applied.
  void refreshSources(std::function<void()> done = {});
  // The menu's source picker. A change while sharing stops and then restarts sharing on the new
  // source; writing the current value does nothing.
  void setSelectedID(std::optional<std::string> id);
  // Starts capturing the selected source in the background; does nothing without a listed
  // selection. `isSharing` turns true only once the engine has started; a failure shows its
  // description as `captureError`.
  void startSharing();
  // Shows "not sharing" at once (menu and SharingFlag), stops the engine in the background and
  // forgets the kept screens (the talk is over).
  void stopSharing();

  // ---- Looking back (AppModelLookBack.cpp).
  // Whether viewers may look back at earlier screens: the "lookBack" preference, on by default.
  bool lookBack() const { return lookBack_.get(); }
  // "Let Viewers Look Back": flips lookBack and stores it; turning it off forgets every screen.
  void toggleLookBack();
  // "Forget Earlier Screens": every kept screen goes.
  void forgetEarlierScreens();
  // The settled screens kept for the viewers, shared with the engine and the server.
  const std::shared_ptr<ScreenHistory>& screenHistory() const { return screenHistory_; }

  // ---- Status lines (AppModelTick.cpp).
  // "Not sharing", or "Sharing <title> · <n> viewer(s)"; the title is what the desktop says it
  // shares when it chose the source in its own dialog ("Screen 1920×1080"), else the source's.
  [[nodiscard]] std::string statusLine() const;
  // While sharing: "<Ethernet|Wi-Fi> · <motionFPS> fps · <n> viewer(s) · <Mbps> Mbps".
  [[nodiscard]] std::optional<std::string> streamLine() const;
  // Bytes sent in one second as megabits, rounded to one decimal (halves away from zero).
  [[nodiscard]] static double megabitsPerSecond(std::int64_t bytes);

  // ---- Uploads.
  // <pictures>/Vantorel Uploads/<yyyy-MM-dd of `now` in the local time zone>.
  [[nodiscard]] static std::filesystem::path defaultUploadFolder(
      const std::filesystem::path& picturesFolder, std::chrono::system_clock::time_point now);

  // (AppModelUploads.cpp) The controller's counters as last read (every tick and at each use of
  // the switch), and the one controller the server uses (none until the server starts, or while
  // the folder cannot be used).
  const UploadController::UploadStatus& uploadStatus() const { return uploadStatus_.get(); }
  const std::shared_ptr<UploadController>& uploadController() const {
    return uploadController_.get();
  }
  // The Uploads switch: flips uploadsEnabled (never persisted), retries an unusable folder when
  // turning on without a controller, and refreshes uploadStatus.
  void toggleUploads();
  // Flips uploadPerParticipant, stores it under "uploadPerParticipant" and swaps the store.
  void toggleUploadPerParticipant();
  // The folder the user picked: stores it under "uploadFolder" and swaps the store.
  void useUploadFolder(const std::filesystem::path& folder);
  // (AppModelDesktop.cpp) Asks the user for a folder, opening at uploadFolder; a confirmed choice
  // is applied on the main queue as useUploadFolder does, a cancel changes nothing. Returns at
  // once: the dialog never blocks the main queue.
  void chooseUploadFolder();
  // Creates uploadFolder with its missing parents (ignoring failures) and shows it in the file
  // manager.
  void revealUploadFolder();
  // Opens helpURL in the default browser. Without one, once the server start has failed, opens
  // a copy of the help page written to a temporary file (the logo and font left out, as nothing
  // serves them); nothing while the server is still starting.
  void openHelp();
  // Opens joinPageURL in the default browser ("Show Join Page"); nothing without one.
  void openJoinPage();
  // Puts `text` on the clipboard (the menu's copy items).
  void copyToClipboard(std::string text);
  // (AppModelUpdates.cpp) The menu's "Check for Updates…": whether the update scheduler can
  // start a check now (its canCheckForUpdates, followed), and a check the user starts.
  bool canCheckForUpdates() const { return canCheckForUpdates_.get(); }
  void checkForUpdates();

  // Reads the controller's counters into uploadStatus (the tick does this once a second).
  void refreshUploadStatus();
  // Creates the store for the current folder and layout and a controller with the fixed limits
  // (8 at once, 2 GiB, 30 s stall, 20000 B/s), enabled as uploadsEnabled; none when the folder
  // cannot be used (uploadError says why). Called once, when the server starts.
  [[nodiscard]] std::shared_ptr<UploadController> makeUploadController();
  // nameURL (else serverURL) + "upload/" or + "help"; none without either address.
  [[nodiscard]] std::optional<std::string> uploadURL() const;
  [[nodiscard]] std::optional<std::string> helpURL() const;
  // "Uploads: 12 files, 340 MB, 3 participants"; none while uploads are off and nothing arrived.
  [[nodiscard]] std::optional<std::string> uploadStatusLine() const;
  // "Last: Sam (4 files)"; none before the first file.
  [[nodiscard]] std::optional<std::string> uploadLastLine() const;
  // The two lines for given values (what the members above show for the current ones).
  [[nodiscard]] static std::optional<std::string> uploadStatusLine(
      bool enabled, const UploadController::UploadStatus& status);
  [[nodiscard]] static std::optional<std::string> uploadLastLine(
      const UploadController::UploadStatus& status);
  // `base` (an address ending in "/") + "upload/" and + "help"; none without a base.
  [[nodiscard]] static std::optional<std::string> uploadURL(const std::optional<std::string>& base);
  [[nodiscard]] static std::optional<std::string> helpURL(const std::optional<std::string>& base);

  // ---- Access code and join page (AppModelAccess.cpp).
  // The room's access code, made once at start-up from the configuration (null: no code).
  const std::shared_ptr<AccessGate>& accessGate() const { return accessGate_; }
  // "Access code: 482913"; none without a code.
  [[nodiscard]] std::optional<std::string> accessCodeLine() const;
  // serverURL + "?code=" + the code: the address that joins in one step; none without a code or
  // an address.
  [[nodiscard]] std::optional<std::string> codeURL() const;
  // "http://localhost[:<port>]/join" (no ":80"), the presenter's own way to the join page; none
  // until the server listens and has an address.
  [[nodiscard]] std::optional<std::string> joinPageURL() const;

  // What was wrong with the configuration, for the menu ("config.json: fps: expected a number
  // but found string; using the defaults, and the room stays locked with its access code");
  // none when nothing was. Set in construction, then constant.
  [[nodiscard]] const std::optional<std::string>& configErrorLine() const {
    return configErrorLine_;
  }

 private:
  struct Passkey {};

 public:
  AppModel(Passkey, Environment environment);

 private:
  // Construction steps that need the finished object (weak references to it, queued tasks).
  void construct();
  void readUploadPreferences();
  void readLookBackPreference();
  // Stops the engine in the background and shows "not sharing"; the kept screens stay (a change
  // of source is the same talk).
  void stopCapture();
  // The store for uploadFolder and uploadPerParticipant; on failure sets uploadError and logs.
  std::shared_ptr<UploadStore> createUploadStore();
  // Swaps the controller's store, or creates the controller a listening server lacks.
  void reloadUploadStore();
  // Creates the stream server on the configured port, or on 80 and its fallbacks, and awaits its
  // listener (AppModelServer.cpp).
  void startServer();
  // Tries ports[index]; on an unavailable port moves on to the next. `firstError` is the first
  // candidate's failure, once there is one.
  void listenOn(std::vector<std::uint16_t> ports, std::size_t index,
                std::optional<StreamServerError> firstError);
  void serverDidStart(const std::shared_ptr<StreamServer>& server,
                      const std::vector<std::uint16_t>& ports, std::size_t index,
                      std::optional<StreamServerError> firstError,
                      const StreamServer::StartResult& result);
  void serverDidFail(const std::vector<std::uint16_t>& ports, std::size_t index,
                     const std::optional<StreamServerError>& firstError,
                     const StreamServerError& error);
  // Makes the access gate from the configuration and keeps the join page's addresses (read by
  // the server's threads) in step with serverURL and nameURL.
  void setUpAccess();
  // Creates the update scheduler, which asks this model whether sharing is on, and follows its
  // canCheckForUpdates (AppModelUpdates.cpp).
  void createUpdater();

  // Sharing. A capture operation calls its argument once, from any thread, when it has finished.
  using CaptureOperation = std::function<void(std::function<void()> finished)>;
  void finishRefresh(const Result<std::vector<CaptureSource>, CaptureError>& listed);
  const CaptureSource* findSource(const std::string& id) const;
  void finishStart(const CaptureSource& source, std::uint64_t generation,
                   const Result<void, CaptureStartError>& started);
  // Runs `operation` after every operation queued before it has finished, in order.
  void enqueueCapture(CaptureOperation operation);
  void runNextCapture();
  // The capture service stopped the stream by itself.
  void captureDidStop(const std::optional<CaptureServiceError>& error);

  // Tick. The ticker sleeps one second, ticks, and sleeps again once the tick has finished.
  void scheduleTick();
  void tick(std::function<void()> done);

  // Presence (AppModelPresence.cpp).
  // Starts the link monitor (at construction), whose changes set isWired on the main queue.
  void startLinkMonitor();
  // The preferred IPv4 address now, the default route's interface first; none without one.
  [[nodiscard]] std::optional<std::string> preferredAddress() const;
  // Called by every tick; on every 5th once the server listens, refreshes the address and keeps
  // the published name up to date.
  void refreshPresence();
  // Publishes the configured host name for `address` (none: withdraws it and says so).
  void publishName(const std::optional<std::string>& address);
  // The publisher's verdict, on the main queue.
  void nameStateDidChange(const NamePublisher::State& state);

  // Constant after construction.
  const Environment environment_;

  // The observation registry comes first: the observed fields below refer to it.
  ChangeRegistry changes_;

  // Observed fields, in the coordinator's declaration order.
  Observed<VantorelConfig> config_{changes_, "config"};
  Observed<std::vector<CaptureSource>> sources_{changes_, "sources"};
  Observed<std::optional<std::string>> selectedID_{changes_, "selectedID"};
  Observed<bool> isSharing_{changes_, "isSharing", false};
  Observed<bool> isStarting_{changes_, "isStarting", false};
  Observed<std::int64_t> viewerCount_{changes_, "viewerCount", 0};
  Observed<std::optional<std::string>> serverURL_{changes_, "serverURL"};
  Observed<std::optional<std::string>> serverError_{changes_, "serverError"};
  Observed<std::optional<std::string>> serverNotice_{changes_, "serverNotice"};
  Observed<std::optional<std::string>> nameURL_{changes_, "nameURL"};
  Observed<std::optional<std::string>> nameError_{changes_, "nameError"};
  Observed<std::optional<std::string>> captureError_{changes_, "captureError"};
  // What the desktop says it shares, for a source chosen in its dialog; set when sharing starts.
  Observed<std::optional<std::string>> sharedTitle_{changes_, "sharedTitle"};
  Observed<std::optional<std::string>> permissionHint_{changes_, "permissionHint"};
  Observed<std::shared_ptr<UpdaterModel>> updater_{changes_, "updater"};
  Observed<bool> isWired_{changes_, "isWired", false};
  Observed<std::int64_t> motionFPS_{changes_, "motionFPS", 8};
  Observed<double> measuredMbps_{changes_, "measuredMbps", 0.0};
  Observed<std::int64_t> lastBytesSent_{changes_, "lastBytesSent", 0};
  Observed<bool> uploadsEnabled_{changes_, "uploadsEnabled", false};
  Observed<std::filesystem::path> uploadFolder_{changes_, "uploadFolder"};
  Observed<bool> uploadPerParticipant_{changes_, "uploadPerParticipant", false};
  Observed<std::optional<std::string>> uploadError_{changes_, "uploadError"};
  Observed<UploadController::UploadStatus> uploadStatus_{changes_, "uploadStatus"};
  Observed<std::shared_ptr<UploadController>> uploadController_{changes_, "uploadController"};
  Observed<std::optional<std::string>> lastHost_{changes_, "lastHost"};
  Observed<std::shared_ptr<LinkMonitor>> linkMonitor_{changes_, "linkMonitor"};
  Observed<std::uint16_t> boundPort_{changes_, "boundPort", 80};
  Observed<std::shared_ptr<StreamServer>> server_{changes_, "server"};
  Observed<bool> canCheckForUpdates_{changes_, "canCheckForUpdates", false};
  Observed<bool> lookBack_{changes_, "lookBack", true};

  // Not observed.
  const std::shared_ptr<FrameBroadcaster> broadcaster_ = std::make_shared<FrameBroadcaster>();
  const std::shared_ptr<UpdateBroadcaster> updates_ = std::make_shared<UpdateBroadcaster>();
  std::shared_ptr<CaptureEngine> capture_;  // set in construction, then constant
  const std::unique_ptr<NamePublisher> namePublisher_;
  const Logger logger_{"app"};
  const std::shared_ptr<SharingFlag> sharingFlag_ = std::make_shared<SharingFlag>();
  const std::shared_ptr<ScreenHistory> screenHistory_ = std::make_shared<ScreenHistory>();
  std::shared_ptr<AccessGate> accessGate_;      // set in construction, then constant
  std::optional<std::string> configErrorLine_;  // set in construction, then constant
  // What the join page shows, for the server's threads; written on the main queue.
  const std::shared_ptr<Guarded<JoinPage::Addresses>> joinAddresses_ =
      std::make_shared<Guarded<JoinPage::Addresses>>();
  ChangeRegistry::Token joinAddressesToken_;
  TaskHandle ticker_;  // the next turn of the once-a-second loop
  // The capture queue: operations waiting for the running one to finish.
  std::deque<CaptureOperation> pendingCaptures_;
  bool captureRunning_ = false;
  // Counts stopSharing() calls, so a start that finishes after a later stop request does not
  // report sharing.
  std::uint64_t stopGeneration_ = 0;
  std::int64_t tickCount_ = 0;
  // The help page's copy for a server that does not listen, once written (openHelp).
  std::optional<std::filesystem::path> helpCopy_;
};

}  // namespace vantorel
