// AppModel: the upload folder and layout, the Uploads switch, the counters and the addresses
// handed to participants.
#include <cstdio>

#include "Vantorel/AppModel.h"
#include "core/uploads/UploadEndpoint.h"
#include "core/uploads/UploadStore.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// The limits of every controller the coordinator creates.
constexpr std::int64_t kMaxInFlight = 8;
// 2 GiB, that is 2 x 1024 x 1024 x 1024 bytes.
constexpr std::int64_t kMaxBytes = 2147483648;
constexpr double kStallTimeout = 30.0;
constexpr std::int64_t kMinBytesPerSecond = 20000;

std::string plural(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Returns null on failure and leaves the reason in uploadError; a later success clears it. Callers
// must check for null before they build or change a controller.
std::shared_ptr<UploadStore> AppModel::createUploadStore() {
  const fs::path folder = uploadFolder();
  auto store = UploadStore::create(folder, uploadPerParticipant());
  if (!store) {
    uploadError_.set("Can't use upload folder " + folder.string() + ": " +
                     store.error().description());
    logger_.error("upload store at %{public}s failed: %{public}s", folder.string(),
                  store.error().fullDescription());
    return nullptr;
  }
  uploadError_.set(std::nullopt);
  return *store;
}

std::shared_ptr<UploadController> AppModel::makeUploadController() {
  auto store = createUploadStore();
  if (!store) return nullptr;
  // Created switched off, then set to the current switch on the next line, so the Uploads switch
  // alone decides whether it accepts files.
  auto controller = std::make_shared<UploadController>(store, false, kMaxInFlight, kMaxBytes,
                                                       kStallTimeout, kMinBytesPerSecond);
  controller->setEnabled(uploadsEnabled());
  return controller;
}

// Applies the current folder and layout. If the new store cannot be created, the existing
// controller stays on its previous one.
void AppModel::reloadUploadStore() {
  auto store = createUploadStore();
  if (!store) return;
  if (uploadController()) {
    // An existing controller keeps its place in the server and only changes its store, so no new
    // endpoint is needed.
    uploadController()->setStore(store);
  } else if (server()) {
    // Reached when the server started without a controller because its store had failed. The new
    // one must also be handed to the server, which was built without it. With no server yet
    // nothing is created here, as startServer() makes its own.
    uploadController_.set(std::make_shared<UploadController>(store, false, kMaxInFlight, kMaxBytes,
                                                             kStallTimeout, kMinBytesPerSecond));
    uploadController()->setEnabled(uploadsEnabled());
    server()->setUploads(UploadEndpoint::make(uploadController()));
  }
}

void AppModel::toggleUploads() {
  VANTOREL_ASSERT_ON(mainQueue());
  uploadsEnabled_.set(!uploadsEnabled());
  // Switching on tries the folder again if no controller exists, for example after it was unusable
  // at launch. If that fails too, the switch stays on and uploadError tells why.
  if (uploadsEnabled() && !uploadController()) reloadUploadStore();
  if (uploadController()) {
    uploadController()->setEnabled(uploadsEnabled());
    // Takes the counters at once, so the menu does not wait for the next tick.
    uploadStatus_.set(uploadController()->snapshot());
  }
  logger_.notice("uploads %{public}s into %{public}s", uploadsEnabled() ? "enabled" : "disabled",
                 uploadFolder().string());
}

void AppModel::toggleUploadPerParticipant() {
  VANTOREL_ASSERT_ON(mainQueue());
  const bool perParticipant = !uploadPerParticipant();
  // Stored and set before the reload, because createUploadStore() reads the layout from the model.
  environment_.preferences->setBoolean("uploadPerParticipant", perParticipant);
  uploadPerParticipant_.set(perParticipant);
  reloadUploadStore();
}

void AppModel::useUploadFolder(const fs::path& folder) {
  VANTOREL_ASSERT_ON(mainQueue());
  // Stored first: whatever shows the new folder must never be ahead of what is kept.
  environment_.preferences->setString("uploadFolder", folder.string());
  // Must precede reloadUploadStore(), which opens whatever uploadFolder() returns.
  uploadFolder_.set(folder);
  reloadUploadStore();
  logger_.notice("upload folder set to %{public}s", folder.string());
}

void AppModel::refreshUploadStatus() {
  VANTOREL_ASSERT_ON(mainQueue());
  // Without a controller the last snapshot stays in place.
  if (uploadController()) uploadStatus_.set(uploadController()->snapshot());
}

std::optional<std::string> AppModel::uploadURL(const std::optional<std::string>& base) {
  if (!base) return std::nullopt;
  return *base + "upload/";
}

std::optional<std::string> AppModel::helpURL(const std::optional<std::string>& base) {
  if (!base) return std::nullopt;
  return *base + "help";
}

// The .local address is preferred: it survives address changes.
std::optional<std::string> AppModel::uploadURL() const {
  return uploadURL(nameURL() ? nameURL() : serverURL());
}

std::optional<std::string> AppModel::helpURL() const {
  return helpURL(nameURL() ? nameURL() : serverURL());
}

std::optional<std::string> AppModel::uploadStatusLine(
    bool enabled, const UploadController::UploadStatus& status) {
  // Hidden only when uploads are off and no file has arrived; after that the totals stay visible
  // even with the switch off.
  if (!enabled && status.files < 1) return std::nullopt;
  const double megabytes = static_cast<double>(status.bytes) / 1000000.0;
  char size[64];
  // Units are decimal: 42300000 bytes show as "42 MB", while 1500000000 bytes are 1500 megabytes
  // and show as "1.5 GB".
  if (megabytes >= 1000) {
    std::snprintf(size, sizeof size, "%.1f GB", megabytes / 1000);
  } else {
    std::snprintf(size, sizeof size, "%.0f MB", megabytes);
  }
  return "Uploads: " + plural(status.files, "file", "files") + ", " + size + ", " +
         plural(status.participants, "participant", "participants");
}

std::optional<std::string> AppModel::uploadLastLine(const UploadController::UploadStatus& status) {
  // No participant has uploaded yet, so there is no line to show.
  if (!status.lastParticipant) return std::nullopt;
  return "Last: " + *status.lastParticipant + " (" +
         plural(status.lastParticipantFiles, "file", "files") + ")";
}

std::optional<std::string> AppModel::uploadStatusLine() const {
  return uploadStatusLine(uploadsEnabled(), uploadStatus());
}

std::optional<std::string> AppModel::uploadLastLine() const {
  return uploadLastLine(uploadStatus());
}

}  // namespace vantorel
