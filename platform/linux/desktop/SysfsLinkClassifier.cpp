/*
 * Classifies an interface by a fixed series of checks on its sysfs folder, where the first match
 * wins and anything missing or unreadable falls through to `other`.
 */
#include "platform/linux/desktop/SysfsLinkClassifier.h"

#include <fstream>
#include <string>

namespace vantorel::SysfsLinkClassifier {

namespace {

namespace fs = std::filesystem;

constexpr int kEther = 1;       // ARPHRD_ETHER
constexpr int kLoopback = 772;  // ARPHRD_LOOPBACK

// Looks at the entry itself without following it, so a link counts even when its target cannot be
// reached.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// The DEVTYPE= value of the folder's uevent file, or "".
std::string deviceType(const fs::path& folder) {
  std::ifstream uevent(folder / "uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return "";
}

// A missing or non-numeric file gives -1, which matches neither constant above.
int linkType(const fs::path& folder) {
  std::ifstream file(folder / "type");
  int type = -1;
  if (!(file >> type)) return -1;
  return type;
}

}  // namespace

PathMonitor::InterfaceType classify(const fs::path& netFolder, std::string_view name,
                                    std::string_view kind) {
  using Type = PathMonitor::InterfaceType;
  // The name must stay a single component below `netFolder`: ".." would climb out of it, and an
  // absolute path would replace it when joined.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Type::other;
  }
  const fs::path folder = netFolder / fs::path(std::string(name));
  const std::string devtype = deviceType(folder);
  // Tested before the type, since wireless adapters also report type 1 and have a `device` link,
  // and would pass for wired.
  if (present(folder / "wireless") || present(folder / "phy80211") || devtype == "wlan") {
    return Type::wifi;
  }
  if (devtype == "wwan") return Type::cellular;
  const int type = linkType(folder);
  if (type == kLoopback) return Type::loopback;
  if (type == kEther && devtype.empty() && (present(folder / "device") || kind == "veth")) {
    return Type::wiredEthernet;
  }
  return Type::other;
}

}  // namespace vantorel::SysfsLinkClassifier
