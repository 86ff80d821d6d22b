// AppModel: what the menu asks of the desktop, through the Shell.
#include <system_error>

#include "Vantorel/AppModel.h"

namespace vantorel {

namespace fs = std::filesystem;

void AppModel::chooseUploadFolder() {
  VANTOREL_ASSERT_ON(mainQueue());
  if (!environment_.shell) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  environment_.shell->chooseFolder(uploadFolder(), [weak, main](std::optional<fs::path> folder) {
    if (!folder) return;
    main->async([weak, folder = std::move(*folder)] {
      if (auto self = weak.lock()) self->useUploadFolder(folder);
    });
  });
}

void AppModel::revealUploadFolder() {
  VANTOREL_ASSERT_ON(mainQueue());
  std::error_code ignored;
  fs::create_directories(uploadFolder(), ignored);
  if (environment_.shell) environment_.shell->showFolder(uploadFolder());
}

void AppModel::openHelp() {
  VANTOREL_ASSERT_ON(mainQueue());
  const std::optional<std::string> url = helpURL();
  if (url && environment_.shell) environment_.shell->openURL(*url);
}

void AppModel::openJoinPage() {
  VANTOREL_ASSERT_ON(mainQueue());
  const std::optional<std::string> url = joinPageURL();
  if (url && environment_.shell) environment_.shell->openURL(*url);
}

void AppModel::copyToClipboard(std::string text) {
  VANTOREL_ASSERT_ON(mainQueue());
  if (environment_.shell) environment_.shell->copyToClipboard(std::move(text));
}

}  // namespace vantorel
