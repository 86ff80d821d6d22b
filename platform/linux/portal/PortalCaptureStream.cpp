/*
 * Casts one monitor or window through the desktop portal as a chain of asynchronous steps, each
 * begun from the answer to the one before: cursor modes, session, sources, Start, PipeWire remote,
 * capture. The public object posts start, stop and abandon to the bus thread, where the phase of a
 * shared Core decides what a late answer may still do. Callbacks hold Core weakly and check that
 * phase, so a stop need not cancel them. Failed starts meet in failStart and endings in shutDown.
 * Frames bypass the bus thread and go from PipeWire to the sample queue.
 */
#include "platform/linux/portal/PortalCaptureStream.h"

#include <gio/gunixfdlist.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/support/Logger.h"
#include "core/support/Mutex.h"
#include "platform/linux/portal/PipeWireCapture.h"
#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalCaptureService.h"

namespace vantorel {

namespace {

// Bits of the portal's source type mask. selectSources sends exactly one of them, together with
// `multiple` false, so the answer is expected to hold a single stream.
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kWindow = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Counted from the moment the PipeWire capture is made, not from the start call, so the time a
// person spends in the dialog does not use it up.
constexpr unsigned kStreamingTimeoutMs = 20000;
// Limits only how long a stop's completion waits for an open dialog. The session itself goes on
// waiting for the dialog's answer after that.
constexpr unsigned kDialogWaitMs = 5000;
// How long a start that restores a remembered choice (the desktop shows no dialog) may wait for
// the desktop's answer. A start that shows the dialog waits for the person, however long.
constexpr unsigned kRestoreAnswerMs = 20000;

using Completion = std::function<void(Result<void, CaptureServiceError>)>;

CaptureServiceError errorOf(CaptureServiceError::Code code, std::string message) {
  return CaptureServiceError{code, std::move(message)};
}

CaptureServiceError errorOf(const PortalCallError& error) {
  return PortalCaptureService::errorOf(error);
}

}  // namespace

// Owned jointly by the public object and by the tasks it posts, so it can outlive that object
// until abandon has run. Callbacks given to the bus and to PipeWire take weak() instead, since a
// strong reference kept by capture_ would form a cycle with its owner.
class PortalCaptureStream::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const CaptureStream* owner, std::shared_ptr<PortalBus> bus,
       std::shared_ptr<SerialQueue> serviceQueue, std::shared_ptr<Preferences> preferences,
       CaptureFilter filter, CaptureStreamConfiguration configuration,
       std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers)
      : owner_(owner),
        bus_(std::move(bus)),
        serviceQueue_(std::move(serviceQueue)),
        preferences_(std::move(preferences)),
        sourceType_(filter.kind == CaptureFilter::Kind::window ? kWindow : kMonitor),
        configuration_(std::move(configuration)),
        sampleQueue_(std::move(sampleQueue)),
        handlers_(std::move(handlers)) {}

  // Everything below runs on the bus thread.

  void start(Completion completion) {
    // A stream is good for one start: no step leads back to `made`, so a stopped stream is refused
    // here too and a new cast needs a new object. The timers set during a start rely on this, as
    // they can never meet a second start of the same Core.
    if (phase_ != Phase::made) {
      complete(completion, failure(errorOf(CaptureServiceError::Code::alreadyStarted,
                                           "The stream has already started.")));
      return;
    }
    phase_ = Phase::starting;
    startCompletion_ = std::move(completion);
    readCursorModes();
  }

  void stop(Completion completion) {
    if (phase_ == Phase::made || phase_ == Phase::stopped) {
      complete(completion, failure(errorOf(CaptureServiceError::Code::notStarted,
                                           "The stream is not running.")));
      return;
    }
    // Completes once the portal has closed the dialog's Request and the session, so a process
    // that ends next never leaves the portal with a dialog whose client vanished.
    auto stopped = [this, self = shared_from_this(), completion] {
      complete(completion, Result<void, CaptureServiceError>());
    };
    if (phase_ == Phase::starting) {
      // Two completions are served here. The start's own gets this error right away, while the
      // stop's is handed on and runs when shutDown has finished its closing or its wait.
      failStart(errorOf(CaptureServiceError::Code::captureFailed,
                        "Sharing was stopped before it started."),
                std::move(stopped));
    } else {
      shutDown(std::move(stopped));
    }
  }

  const std::shared_ptr<PortalBus>& bus() const { return bus_; }

  // The owner is gone: end quietly.
  void abandon() {
    // Cleared before shutDown so that nothing later finds a callback to run. Frames are not
    // covered by this: the capture holds its own copy of onSample, and they end with the capture
    // that shutDown closes.
    startCompletion_ = nullptr;
    handlers_.onStopped = nullptr;
    shutDown();
  }

 private:
  enum class Phase { made, starting, running, stopped };

  // Posts the result to the service queue, so a caller's code does not run on the bus thread in
  // the middle of a phase change. An empty completion is allowed and drops the result.
  void complete(const Completion& completion, Result<void, CaptureServiceError> result) {
    if (!completion) return;
    serviceQueue_->async([completion, result = std::move(result)] { completion(result); });
  }

  std::weak_ptr<Core> weak() { return weak_from_this(); }

  // Whether a later step may still go on (the start was not stopped meanwhile).
  bool starting() const { return phase_ == Phase::starting; }

  void readCursorModes() {
    bus_->screenCastProperty(
        "AvailableCursorModes", [weak = weak()](Result<std::uint32_t, PortalCallError> modes) {
          auto self = weak.lock();
          // The same guard opens the later answers: Core may be gone, or a stop may have moved the
          // phase to `stopped` while the call was on its way. Without it a late answer would carry
          // on a start that has already been reported as failed.
          if (!self || !self->starting()) return;
          if (!modes) {
            self->failStart(PortalCaptureService::errorOf(modes.error()));
            return;
          }
          self->cursorMode_ = cursorMode(*modes, self->configuration_.showsCursor);
          self->createSession();
        });
  }

  void createSession() {
    requestPath_ = bus_->request(
        "CreateSession",
        [](PortalBus::Options options) {
          g_variant_builder_add(options, "{sv}", "session_handle_token",
                                g_variant_new_string("vantorel"));
          return g_variant_new("(a{sv})", options);
        },
        [weak = weak()](Result<PortalBus::Response, PortalBus::CallError> response) {
          auto self = weak.lock();
          if (!self || !self->starting()) return;
          // False because no restore token has been sent at this point, so a refused session says
          // nothing about the remembered choice.
          if (!self->checkResponse(response, false)) return;
          // The "&" formats lend a pointer into `results` without copying. It must be copied into
          // sessionPath_ before the response goes away, and it must not be freed. The handle is
          // accepted as a plain string or as an object path.
          const gchar* handle = nullptr;
          GVariant* results = response->results.get();
          if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
              !g_variant_lookup(results, "session_handle", "&o", &handle)) {
            self->failStart(errorOf(CaptureServiceError::Code::captureFailed,
                                    "The desktop's screen-sharing portal gave no session."));
            return;
          }
          self->sessionPath_ = handle;
          // Subscribed before the sources are selected, so a session the portal closes during the
          // dialog fails the start as well. shutDown takes the subscription back.
          self->closedSubscription_ = self->bus_->subscribeClosed(self->sessionPath_, [weak] {
            if (auto self = weak.lock()) self->desktopEnded("the portal closed the session");
          });
          self->selectSources();
        });
  }

  void selectSources() {
    std::optional<std::string> token = preferences_->string(kTokenKey);
    // A token is used only with the kind it was granted for. With "monitor" stored and a window
    // filter now, the types differ and the token is left out, but it stays in the preferences. A
    // missing type entry compares unequal too, and an empty token counts as none.
    if (token && (token->empty() || preferences_->string(kTokenTypeKey) != typeName())) {
      token.reset();
    }
    // Remembers whether this start depends on an old choice. It decides whether a refusal drops
    // the token and whether Start's answer has a time limit.
    sentToken_ = token.has_value();
    requestPath_ = bus_->request(
        "SelectSources",
        [this, token](PortalBus::Options options) {
          g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(sourceType_));
          g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
          // Zero means that cursorMode found nothing it could ask for. The option is then left
          // out, because zero is not one of the portal's mode bits.
          if (cursorMode_) {
            g_variant_builder_add(options, "{sv}", "cursor_mode",
                                  g_variant_new_uint32(cursorMode_));
          }
          // Mode 2 every time: a token used without it is used up.
          g_variant_builder_add(options, "{sv}", "persist_mode",
                                g_variant_new_uint32(kPersistUntilRevoked));
          if (token) {
            g_variant_builder_add(options, "{sv}", "restore_token",
                                  g_variant_new_string(token->c_str()));
          }
          return g_variant_new("(oa{sv})", sessionPath_.c_str(), options);
        },
        [weak = weak()](Result<PortalBus::Response, PortalBus::CallError> response) {
          auto self = weak.lock();
          if (!self || !self->starting()) return;
          if (!self->checkResponse(response, true)) return;
          self->startSession();
        });
  }

  void startSession() {
    logger_.notice("asking the desktop for the %{public}s%{public}s", typeName(),
                   sentToken_ ? " (restoring the previous choice)" : "");
    // Also set when a token is sent and no dialog is expected, since the desktop may still show
    // one. From here until the answer, shutDown leaves the Request and the session alone.
    dialogOpen_ = true;
    requestPath_ = bus_->request(
        "Start",
        [this](PortalBus::Options options) {
          return g_variant_new("(osa{sv})", sessionPath_.c_str(), "", options);
        },
        [weak = weak(), bus = bus_,
         session = sessionPath_](Result<PortalBus::Response, PortalBus::CallError> response) {
          auto self = weak.lock();
          if (!self) {
            bus->closeSession(session, {});  // abandoned while the dialog was open
            return;
          }
          self->dialogAnswered(session, response);
        });
    if (sentToken_) watchRestoreAnswer(requestPath_);
  }

  // A desktop whose portal back end lost its connection (PipeWire restarted under it) never
  // answers; without a dialog there is no person to wait for, so the start fails and the next
  // one begins afresh, with the dialog (the remembered choice is dropped).
  void watchRestoreAnswer(const std::string& request) {
    bus_->postAfter(kRestoreAnswerMs, [weak = weak(), request] {
      auto self = weak.lock();
      // The path ties the timer to its own Request. checkResponse clears requestPath_ as soon as
      // an answer is in, so a timer that fires later, while the PipeWire steps are running, does
      // nothing.
      if (!self || !self->starting() || !self->dialogOpen_ || self->requestPath_ != request) {
        return;
      }
      self->logger_.error("the desktop did not answer within %{public}us; dropping the start",
                          kRestoreAnswerMs / 1000);
      self->dropToken();
      // Has to come before failStart: with the flag still set, shutDown would leave the session
      // open until an answer that is not expected any more.
      self->dialogOpen_ = false;  // no dialog is shown for a restored choice
      self->failStart(errorOf(CaptureServiceError::Code::captureFailed,
                              "The desktop did not answer; try again"));
    });
  }

  void dialogAnswered(const std::string& session,
                      const Result<PortalBus::Response, PortalBus::CallError>& response) {
    dialogOpen_ = false;
    if (!starting()) {
      // Stopped while the dialog was open: the session ends only now.
      bus_->closeSession(session, std::exchange(afterDialog_, {}));
      return;
    }
    if (!checkResponse(response, true)) return;
    started(response->results.get());
  }

  void started(GVariant* results) {
    const gchar* token = nullptr;
    // The new token and its kind are stored together, because selectSources trusts a token only
    // next to a matching kind. An answer without a token, after one was sent, means the old one
    // was not renewed, so it is dropped rather than tried again.
    if (g_variant_lookup(results, "restore_token", "&s", &token) && token && *token) {
      preferences_->setString(kTokenKey, token);
      preferences_->setString(kTokenTypeKey, typeName());
    } else if (sentToken_) {
      dropToken();
    }
    // Returns a new reference that each path below must release, or null when the entry is missing
    // or of another type. The typed lookup is what makes the child format below fit.
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams || g_variant_n_children(streams) < 1) {
      if (streams) g_variant_unref(streams);
      failStart(errorOf(CaptureServiceError::Code::captureFailed, "The desktop shared nothing."));
      return;
    }
    GVariant* properties = nullptr;
    // Takes the first stream only. The node id goes straight into node_, where link picks it up,
    // and "@a{sv}" yields a separate reference to the properties that is released on its own.
    g_variant_get_child(streams, 0, "(u@a{sv})", &node_, &properties);
    nameShared(properties);
    g_variant_unref(properties);
    g_variant_unref(streams);
    openRemote();
  }

  void openRemote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    bus_->call("ScreenCast", "OpenPipeWireRemote",
               g_variant_new("(oa{sv})", sessionPath_.c_str(), &options), G_VARIANT_TYPE("(h)"),
               10000,
               [weak = weak()](Result<VariantPtr, PortalBus::CallError> reply, GUnixFDList* fds) {
                 auto self = weak.lock();
                 if (!self || !self->starting()) return;
                 if (!reply) {
                   self->failStart(errorOf(reply.error()));
                   return;
                 }
                 gint32 index = -1;
                 g_variant_get(reply->get(), "(h)", &index);
                 // The reply's "h" value is an index into the descriptor list that came with the
                 // message, not a descriptor. g_unix_fd_list_get returns a duplicate, which stays
                 // open after GLib frees the list.
                 const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
                 if (fd < 0) {
                   self->failStart(errorOf(CaptureServiceError::Code::captureFailed,
                                           "The desktop gave no PipeWire remote."));
                   return;
                 }
                 self->link(fd);
               });
  }

  void link(int fd) {
    PipeWireCapture::Settings settings;
    const double interval = configuration_.minimumFrameInterval;
    settings.minimumFrameInterval = interval;
    // The rate is rounded and kept at 1 or more: an interval of 1/30 s gives 30, and one of 5 s
    // gives 0.2, which rounds to 0 and is raised to 1.
    settings.maximumFPS = std::max(1, static_cast<int>(std::lround(1.0 / interval)));
    PipeWireCapture::Handlers handlers;
    // Captures the queue and the callback rather than Core, so a frame neither touches bus-thread
    // state nor waits for that thread. The two handlers below change the phase and therefore go
    // through the bus.
    handlers.onFrame = [sampleQueue = sampleQueue_,
                        onSample = handlers_.onSample](CaptureSample sample) {
      if (onSample)
        sampleQueue->async([onSample, sample = std::move(sample)] { onSample(sample); });
    };
    handlers.onStreaming = [bus = bus_, weak = weak()] {
      bus->post([weak] {
        if (auto self = weak.lock()) self->streaming();
      });
    };
    handlers.onEnded = [bus = bus_, weak = weak()](std::string reason) {
      bus->post([weak, reason = std::move(reason)] {
        if (auto self = weak.lock()) self->pipeWireEnded(reason);
      });
    };
    auto made = PipeWireCapture::make(fd, node_, settings, std::move(handlers));
    if (!made) {
      failStart(errorOf(CaptureServiceError::Code::captureFailed, made.error()));
      return;
    }
    capture_ = std::move(*made);
    bus_->postAfter(kStreamingTimeoutMs, [weak = weak()] {
      // The timer is not cancelled on success. Once streaming has set the phase to `running`, or a
      // stop has set `stopped`, this check turns it into nothing.
      if (auto self = weak.lock(); self && self->starting()) {
        self->failStart(errorOf(CaptureServiceError::Code::captureFailed,
                                "The desktop's screen stream did not start."));
      }
    });
  }

  void streaming() {
    // Ignores a repeated streaming notice and one that was posted just before a stop.
    if (!starting()) return;
    phase_ = Phase::running;
    auto completion = std::move(startCompletion_);
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly to keep
    // the completion from being run again.
    startCompletion_ = nullptr;
    complete(completion, Result<void, CaptureServiceError>());
  }

  // During a start the caller gets PipeWire's own reason. In a running stream the reason goes to
  // the log and the caller gets the general text for an ended share.
  void pipeWireEnded(const std::string& reason) {
    if (starting()) {
      failStart(errorOf(CaptureServiceError::Code::captureFailed, reason));
    } else {
      desktopEnded(reason);
    }
  }

  void desktopEnded(const std::string& why) {
    // The session's Closed signal and the end of the PipeWire stream can both report one ending.
    // The first sets the phase to `stopped`, so the second returns here and onStopped is not
    // called twice.
    if (phase_ == Phase::stopped || phase_ == Phase::made) return;
    if (starting()) {
      failStart(errorOf(CaptureServiceError::Code::sourceGone, kEndedText));
      return;
    }
    logger_.notice("the desktop ended the screen cast: %{public}s", why);
    shutDown();
    if (auto onStopped = handlers_.onStopped) {
      serviceQueue_->async([onStopped, owner = owner_, self = shared_from_this()] {
        onStopped(owner, errorOf(CaptureServiceError::Code::sourceGone, kEndedText));
      });
    }
  }

  // A Response that is not success fails the start; `tokenRefusal` says whether a sent restore
  // token is to blame and is dropped.
  bool checkResponse(const Result<PortalBus::Response, PortalBus::CallError>& response,
                     bool tokenRefusal) {
    // An answered Request is finished. Clearing its path leaves shutDown nothing to close, and it
    // happens before the next step stores a path of its own.
    requestPath_.clear();
    // A failed call returns before the token is considered, so a bus error does not cost the
    // remembered choice. Code 1 is the portal's answer for a person who cancelled, and other
    // non-zero codes count as a refusal.
    if (!response) {
      failStart(errorOf(response.error()));
      return false;
    }
    if (response->code == 0) return true;
    if (tokenRefusal && sentToken_) dropToken();
    failStart(response->code == 1
                  ? errorOf(CaptureServiceError::Code::cancelled, kCancelledText)
                  : errorOf(CaptureServiceError::Code::captureFailed, kRefusedText));
    return false;
  }

  void dropToken() {
    logger_.notice("the desktop refused the remembered choice; the next start asks");
    preferences_->setString(kTokenKey, "");
    sentToken_ = false;
  }

  // What the portal tells of the stream: its size. (The portal names neither the monitor nor
  // the window, and some backends label every stream a window, so the kind is the one asked.)
  void nameShared(GVariant* properties) {
    // Works without a usable size: a window stream whose properties lack "size", or give 0 for one
    // side, is called just "Window".
    std::string title = sourceType_ == kWindow ? "Window" : "Screen";
    gint32 width = 0;
    gint32 height = 0;
    if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 && height > 0) {
      title += " " + std::to_string(width) + "×" + std::to_string(height);
    }
    // The title is built outside the lock and only moved in under it, as sharedTitle may be called
    // from another thread at the same time.
    MutexLock hold(titleLock_);
    sharedTitle_ = std::move(title);
  }

 public:
  std::optional<std::string> sharedTitle() const {
    MutexLock hold(titleLock_);
    return sharedTitle_;
  }

 private:
  // This text is stored next to the token and compared in selectSources, so changing it would make
  // the remembered choices unusable. A filter of any kind but window counts as "monitor".
  const char* typeName() const { return sourceType_ == kWindow ? "window" : "monitor"; }

  void failStart(CaptureServiceError error, std::function<void()> shutDownDone = {}) {
    // The phase becomes `stopped` first, so whatever answers after this point is ignored. The
    // start's completion does not wait for the closing; `shutDownDone` does.
    shutDown(std::move(shutDownDone));
    auto completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    complete(completion, failure(std::move(error)));
  }

  // Ends whatever runs: the PipeWire stream, then the Request still waiting (the dialog) and,
  // once the portal has closed it, the session (GNOME's portal crashes when a session closes
  // under an open dialog); `done` runs after both.
  void shutDown(std::function<void()> done = {}) {
    phase_ = Phase::stopped;
    if (capture_) capture_->close();
    capture_.reset();
    bus_->unsubscribe(closedSubscription_);
    closedSubscription_ = 0;
    // Both paths are emptied here, so a second shutDown, such as the destructor's after a stop,
    // does not close the same objects again. With a dialog open the session path is not lost: the
    // Start callback carries a copy.
    const std::string request = std::exchange(requestPath_, {});
    const std::string session = std::exchange(sessionPath_, {});
    if (dialogOpen_) {
      // GNOME's portal (43) crashes when its dialog is taken away under it, by Request.Close,
      // Session.Close or its client going: the session is closed once the dialog is answered
      // (dialogAnswered). `done` runs then, or after kDialogWaitMs at the latest.
      afterDialog_ = std::move(done);
      bus_->postAfter(kDialogWaitMs, [weak = weak()] {
        if (auto self = weak.lock()) {
          if (auto waiting = std::exchange(self->afterDialog_, {})) waiting();
        }
      });
      return;
    }
    // Captures the bus and the session by value because Core may be destroyed before the portal
    // answers. The lambda is mutable so that `done` can be moved on to the second close.
    bus_->closeRequest(request, [bus = bus_, session, done = std::move(done)]() mutable {
      bus->closeSession(session, std::move(done));
    });
  }

  // Constant after construction.
  const CaptureStream* const owner_;  // only to name the stream in onStopped
  const std::shared_ptr<PortalBus> bus_;
  const std::shared_ptr<SerialQueue> serviceQueue_;
  const std::shared_ptr<Preferences> preferences_;
  const std::uint32_t sourceType_;
  const CaptureStreamConfiguration configuration_;
  const std::shared_ptr<SerialQueue> sampleQueue_;
  const Logger logger_{"capture"};

  // Only on the bus thread.
  CaptureStreamHandlers handlers_;
  Phase phase_ = Phase::made;
  Completion startCompletion_;
  std::uint32_t cursorMode_ = 0;
  bool sentToken_ = false;
  std::string requestPath_;  // the Request still waiting, if any
  std::string sessionPath_;
  unsigned closedSubscription_ = 0;
  bool dialogOpen_ = false;            // Start asked, its answer not yet in
  std::function<void()> afterDialog_;  // a stop's completion waiting for that answer
  std::uint32_t node_ = 0;
  std::shared_ptr<PipeWireCapture> capture_;

  mutable Mutex titleLock_;
  // Set once Start is answered.
  std::optional<std::string> sharedTitle_ VANTOREL_GUARDED_BY(titleLock_);
};

// Tries the bits in order of preference. With 7 offered it returns 2 when the cursor is wanted and
// 1 when it is not. With 2 offered and no cursor wanted it returns 2, and with 4 alone the last
// line gives 4 & 2 = 0.
std::uint32_t PortalCaptureStream::cursorMode(std::uint32_t offered, bool showsCursor) {
  if (showsCursor && (offered & kCursorEmbedded)) return kCursorEmbedded;
  if (offered & kCursorHidden) return kCursorHidden;
  return offered & kCursorEmbedded;  // 0: none of ours is offered, the portal chooses
}

PortalCaptureStream::PortalCaptureStream(std::shared_ptr<PortalBus> bus,
                                         std::shared_ptr<SerialQueue> serviceQueue,
                                         std::shared_ptr<Preferences> preferences,
                                         CaptureFilter filter,
                                         CaptureStreamConfiguration configuration,
                                         std::shared_ptr<SerialQueue> sampleQueue,
                                         CaptureStreamHandlers handlers)
    : core_(std::make_shared<Core>(
          this, std::move(bus), std::move(serviceQueue), std::move(preferences), std::move(filter),
          std::move(configuration), std::move(sampleQueue), std::move(handlers))) {}

// The task keeps Core alive until abandon has run, so the cast ends on the bus thread and the
// destructor does not wait for it.
PortalCaptureStream::~PortalCaptureStream() {
  std::shared_ptr<PortalBus> bus = core_->bus();
  bus->post([core = core_] { core->abandon(); });
}

void PortalCaptureStream::start(Completion completion) {
  core_->bus()->post([core = core_, completion = std::move(completion)]() mutable {
    core->start(std::move(completion));
  });
}

// Does not go through the bus thread: the title's own lock is enough, so a caller gets its answer
// without waiting for portal work.
std::optional<std::string> PortalCaptureStream::sharedTitle() const { return core_->sharedTitle(); }

void PortalCaptureStream::stop(Completion completion) {
  core_->bus()->post([core = core_, completion = std::move(completion)]() mutable {
    core->stop(std::move(completion));
  });
}

}  // namespace vantorel
