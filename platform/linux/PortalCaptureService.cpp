/*
 * Offers screen and window capture through the desktop's ScreenCast portal, where the user picks
 * the source only when a stream starts. Listing content therefore asks the portal which source
 * types it supports and returns one placeholder for each kind, not real screens and windows. The
 * query runs on the shared bus and its answer is handed to the service's serial queue. Making a
 * stream checks the configuration and the filter first, then passes the same bus and queue on to
 * the stream.
 */
#include "platform/linux/PortalCaptureService.h"

#include <gio/gio.h>

#include <cmath>
#include <utility>

#include "platform/linux/PortalBus.h"
#include "platform/linux/PortalCaptureStream.h"

namespace vantorel {

namespace {

// The window bit in the portal's AvailableSourceTypes mask, in which 1 stands for monitors.
constexpr std::uint32_t kWindowType = 2;

}  // namespace

std::shared_ptr<PortalCaptureService> PortalCaptureService::make(
    std::shared_ptr<Preferences> preferences) {
  return std::shared_ptr<PortalCaptureService>(new PortalCaptureService(std::move(preferences)));
}

PortalCaptureService::PortalCaptureService(std::shared_ptr<Preferences> preferences)
    : preferences_(std::move(preferences)),
      queue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.portal")),
      bus_(std::make_shared<PortalBus>()) {}

PortalCaptureService::~PortalCaptureService() = default;

// The two missing cases are tested first because they have a fixed text for the user; the bus's
// own message is shown only for other failures.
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

// The options are ignored, as there is no real list to filter. The completion gets either the
// placeholders or an error, and is called later on queue_, not before this method returns.
void PortalCaptureService::shareableContent(
    ShareableContentOptions,
    std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) {
  // The task captures the bus and the queue but not this, so a reply may still arrive after the
  // service has been released.
  bus_->post([bus = bus_, queue = queue_, completion = std::move(completion)] {
    // Reading a property opens no dialog, so content can be listed without asking the user for
    // anything.
    bus->call("org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "AvailableSourceTypes"),
              G_VARIANT_TYPE("(v)"), 10000,
              [queue, completion](Result<VariantPtr, PortalBus::CallError> reply, GUnixFDList*) {
                Result<ShareableContent, CaptureServiceError> result = ShareableContent{};
                if (!reply) {
                  result = failure(
                      reply.error().serviceMissing
                          ? CaptureServiceError{CaptureServiceError::Code::serviceUnavailable,
                                                kNoPortalText}
                          : CaptureServiceError{CaptureServiceError::Code::captureFailed,
                                                reply.error().message});
                } else {
                  // Unpacking "(v)" gives a new reference to the inner value, which has to be
                  // released below.
                  GVariant* value = nullptr;
                  g_variant_get(reply->get(), "(v)", &value);
                  // The type is checked because GLib's getter requires a uint32. A value of
                  // another type counts as 1, monitors only, so the screen is still offered.
                  const std::uint32_t types = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)
                                                  ? g_variant_get_uint32(value)
                                                  : 1;
                  g_variant_unref(value);
                  CaptureDisplay screen;
                  // The ID 0 names no particular monitor; which one is captured is settled at
                  // start.
                  screen.displayID = 0;
                  screen.isMain = true;
                  screen.chosenAtStartTitle = kScreenTitle;
                  result->displays.push_back(std::move(screen));
                  // A mask of 3 has the window bit and adds the window entry; a mask of 1 leaves
                  // the screen alone in the list.
                  if (types & kWindowType) {
                    CaptureWindow window;
                    window.windowID = 0;
                    window.title = kWindowTitle;
                    window.chosenAtStartTitle = kWindowTitle;
                    result->windows.push_back(std::move(window));
                  }
                }
                // Leaves the bus callback before calling out, so a slow completion does not hold
                // up other replies.
                queue->async([completion, result = std::move(result)] { completion(result); });
              });
  });
}

Result<std::shared_ptr<CaptureStream>, CaptureServiceError> PortalCaptureService::makeStream(
    const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
    std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) {
  const double interval = configuration.minimumFrameInterval;
  // The finite test is needed beside the range test: a NaN interval compares false with <= 0 and
  // would slip through.
  if (configuration.pixelFormat != PixelBuffer::kFormatBGRA || !std::isfinite(interval) ||
      interval <= 0 || configuration.width < 1 || configuration.height < 1) {
    return failure(CaptureServiceError{CaptureServiceError::Code::invalidConfiguration,
                                       "The stream configuration is not supported."});
  }
  // The portal's source types have no notion of an application, so this is refused here instead of
  // failing once the user has been asked.
  if (filter.kind == CaptureFilter::Kind::application) {
    return failure(CaptureServiceError{CaptureServiceError::Code::invalidFilter,
                                       "The desktop portal shares no applications."});
  }
  return std::shared_ptr<CaptureStream>(
      std::make_shared<PortalCaptureStream>(bus_, queue_, preferences_, filter, configuration,
                                            std::move(sampleQueue), std::move(handlers)));
}

}  // namespace vantorel
