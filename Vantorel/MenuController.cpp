/*
 * Keeps one current menu in step with the model and turns chosen entries into model calls. Every
 * change notification rebuilds the menu from a full snapshot, and the presenters hear of it only
 * if the result differs. Actions don't touch the menu themselves: whatever they change in the
 * model comes back as a notification. Since all of this runs on the main queue, nothing is locked.
 */
#include "Vantorel/MenuController.h"

namespace vantorel {

MenuController::MenuController(AppModel& model, std::function<void()> quit)
    : model_(model), quit_(std::move(quit)), menu_(MenuModel::build(snapshot(model))) {
  // The observer captures this, so the destructor has to remove it before the object goes.
  token_ = model_.changes().addObserver([this](std::string_view) { modelChanged(); });
}

MenuController::~MenuController() { model_.changes().removeObserver(token_); }

void MenuController::addPresenter(Presenter presenter) {
  VANTOREL_ASSERT_ON(model_.mainQueue());
  // The first menu is delivered here because modelChanged() reports only differences; a presenter
  // added to a quiet model would otherwise stay blank.
  presenter(menu_);
  presenters_.push_back(std::move(presenter));
}

void MenuController::modelChanged() {
  MenuModel::Menu menu = MenuModel::build(snapshot(model_));
  // Not every observed field alters the menu, and one operation may write several fields, with a
  // notification for each. Comparing whole menus spares the presenters the redraws that would show
  // nothing new.
  if (menu == menu_) return;
  menu_ = std::move(menu);
  for (const Presenter& presenter : presenters_) presenter(menu_);
}

MenuModel::Input MenuController::snapshot(const AppModel& model) {
  // Designated initialisers must follow the order in which Input declares its fields. A field left
  // out here compiles and silently keeps its default, so a new input has to be added in this place
  // too.
  return {
      .statusLine = model.statusLine(),
      .streamLine = model.streamLine(),
      .nameURL = model.nameURL(),
      .nameError = model.nameError(),
      .serverURL = model.serverURL(),
      .serverError = model.serverError(),
      .serverNotice = model.serverNotice(),
      .configError = model.configErrorLine(),
      .accessCodeLine = model.accessCodeLine(),
      .codeURL = model.codeURL(),
      .sources = model.sources(),
      .selectedID = model.selectedID(),
      .isSharing = model.isSharing(),
      .isStarting = model.isStartingShare(),
      .permissionHint = model.permissionHint(),
      .captureError = model.captureError(),
      .uploadsEnabled = model.uploadsEnabled(),
      .uploadStatusLine = model.uploadStatusLine(),
      .uploadLastLine = model.uploadLastLine(),
      .uploadError = model.uploadError(),
      .uploadURL = model.uploadURL(),
      .uploadFolder = model.uploadFolder().string(),
      .uploadPerParticipant = model.uploadPerParticipant(),
      .lookBack = model.lookBack(),
      .canCheckForUpdates = model.canCheckForUpdates(),
  };
}

void MenuController::perform(const MenuModel::Action& action) {
  VANTOREL_ASSERT_ON(model_.mainQueue());
  using Kind = MenuModel::Action::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when a new kind is added. The argument is used by two kinds only: the text to copy and the id
  // of the source to select.
  switch (action.kind) {
    case Kind::none:
      return;
    case Kind::copy:
      model_.copyToClipboard(action.argument);
      return;
    case Kind::startSharing:
      model_.startSharing();
      return;
    case Kind::stopSharing:
      model_.stopSharing();
      return;
    case Kind::selectSource:
      model_.setSelectedID(action.argument);
      return;
    case Kind::refreshSources:
      model_.refreshSources();
      return;
    case Kind::toggleUploads:
      model_.toggleUploads();
      return;
    case Kind::chooseUploadFolder:
      model_.chooseUploadFolder();
      return;
    case Kind::revealUploadFolder:
      model_.revealUploadFolder();
      return;
    case Kind::toggleLookBack:
      model_.toggleLookBack();
      return;
    case Kind::forgetEarlierScreens:
      model_.forgetEarlierScreens();
      return;
    case Kind::toggleUploadPerParticipant:
      model_.toggleUploadPerParticipant();
      return;
    case Kind::checkForUpdates:
      model_.checkForUpdates();
      return;
    case Kind::openHelp:
      model_.openHelp();
      return;
    case Kind::openJoinPage:
      model_.openJoinPage();
      return;
    case Kind::quit:
      quit_();
      return;
  }
}

}  // namespace vantorel
