/*
 * Offers the portal's screen and window choices as a capture service and builds streams for them.
 * A listing hops from the caller to the bus thread, reads one portal property there, and returns
 * its result on the service's queue. makeStream() checks its input at once on the calling thread,
 * then hands the shared bus, queue and preferences to a PortalCaptureStream.
 */
#include "platform/linux/portal/PortalCaptureService.h"

#include <gio/gio.h>

#include <cmath>
#include <utility>

#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalCaptureStream.h"

namespace vantorel {

namespace {

// The window bit of the portal's AvailableSourceTypes mask: 3 (monitor 1 + window 2) lists a
// window entry, 1 does not.
constexpr std::uint32_t kWindowType = 2;

}  // namespace

std::shared_ptr<PortalCaptureService> PortalCaptureService::make(
    std::shared_ptr<Preferences> preferences) {
  return std::shared_ptr<PortalCaptureService>(new PortalCaptureService(std::move(preferences)));
}

PortalCaptureService::PortalCaptureService(std::shared_ptr<Preferences> preferences)
    : preferences_(std::move(preferences)),
      queue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.portal")),
      bus_(PortalBus::make()) {}

PortalCaptureService::~PortalCaptureService() = default;

// serviceMissing is tested first because PortalBus also sets it when there is no session bus at
// all, whatever the error itself said.
CaptureServiceError PortalCaptureService::errorOf(const PortalCallError& error) {
  if (error.serviceMissing) {
    return {CaptureServiceError::Code::serviceUnavailable, kNoPortalText};
  }
  if (error.interfaceMissing) {
    return {CaptureServiceError::Code::serviceUnavailable, kNoScreenCastText};
  }
  return {CaptureServiceError::Code::captureFailed,
          "The desktop's screen-sharing portal failed: " + error.message};
}

void PortalCaptureService::shareableContent(
    ShareableContentOptions,
    std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) {
  // PortalBus allows property reads only on its own thread. The lambda captures the members and
  // not `this`, so the service may be destroyed before the work runs.
  bus_->post([bus = bus_, queue = queue_, completion = std::move(completion)] {
    bus->screenCastProperty(
        "AvailableSourceTypes", [queue, completion](Result<std::uint32_t, PortalCallError> types) {
          // Starts as an empty success so that the branch below can fill it in place.
          Result<ShareableContent, CaptureServiceError> result = ShareableContent{};
          if (!types) {
            result = failure(errorOf(types.error()));
          } else {
            CaptureDisplay screen;
            // Display and window both carry ID 0, since nothing real is chosen yet; the ID alone
            // does not tell them apart. The display is listed even when the mask reads 0.
            screen.displayID = 0;
            screen.isMain = true;
            screen.chosenAtStartTitle = kScreenTitle;
            result->displays.push_back(std::move(screen));
            if (*types & kWindowType) {
              CaptureWindow window;
              window.windowID = 0;
              window.title = kWindowTitle;
              window.chosenAtStartTitle = kWindowTitle;
              result->windows.push_back(std::move(window));
            }
          }
          // Leaves the bus thread before calling out, so a slow completion does not hold up D-Bus
          // replies and signals.
          queue->async([completion, result = std::move(result)] { completion(result); });
        });
  });
}

Result<std::shared_ptr<CaptureStream>, CaptureServiceError> PortalCaptureService::makeStream(
    const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
    std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) {
  const double interval = configuration.minimumFrameInterval;
  // The finite test is needed beside `interval <= 0`, because NaN compares false there and would
  // pass; infinity is refused too. Width and height must be at least 1 although the desktop
  // decides the real size.
  if (configuration.pixelFormat != PixelBuffer::kFormatBGRA || !std::isfinite(interval) ||
      interval <= 0 || configuration.width < 1 || configuration.height < 1) {
    return failure(CaptureServiceError{CaptureServiceError::Code::invalidConfiguration,
                                       "The stream configuration is not supported."});
  }
  if (filter.kind == CaptureFilter::Kind::application) {
    return failure(CaptureServiceError{CaptureServiceError::Code::invalidFilter,
                                       "The desktop portal shares no applications."});
  }
  return std::shared_ptr<CaptureStream>(
      std::make_shared<PortalCaptureStream>(bus_, queue_, preferences_, filter, configuration,
                                            std::move(sampleQueue), std::move(handlers)));
}

}  // namespace vantorel
