/*
 * Checks how network interfaces are classified, using an imitation of the sysfs tree in a
 * temporary folder. Each table row lists the entries to create for one interface; all folders are
 * built first, then every interface is classified from its folder and its link kind, so the result
 * does not depend on the machine's real network.
 */
#include <gtest/gtest.h>

#include "platform/linux/desktop/SysfsLinkClassifier.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using Type = PathMonitor::InterfaceType;

TEST(SysfsLinkClassifierTest, ClassifiesInterfacesFromTheirSysfsFolders) {
  testing::TempDir net;
  // name, files (path -> contents; a path ending in "/" is a folder, "@" a link to /dev/null)
  struct Interface {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* kind;
    Type type;
  };
  // Type 1 alone does not decide: eth0, wlan0, docker0 and tap0 all have it, yet only eth0 is
  // wired. wlx0 is known as Wi-Fi by DEVTYPE=wlan alone, and veth1 counts as wired without a
  // device link. "../eth0" would lead out of the folder and gives other.
  const Interface interfaces[] = {
      {"eth0",
       {{"type", "1\n"}, {"@device", ""}, {"uevent", "INTERFACE=eth0\nIFINDEX=2\n"}},
       "",
       Type::wiredEthernet},
      {"wlan0", {{"type", "1\n"}, {"@device", ""}, {"wireless/", ""}}, "", Type::wifi},
      {"wlp2s0", {{"type", "1\n"}, {"@device", ""}, {"@phy80211", ""}}, "", Type::wifi},
      {"wlx0", {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\nINTERFACE=wlx0\n"}}, "", Type::wifi},
      {"wwan0",
       {{"type", "65534\n"}, {"@device", ""}, {"uevent", "DEVTYPE=wwan\n"}},
       "",
       Type::cellular},
      {"lo", {{"type", "772\n"}}, "", Type::loopback},
      {"veth1", {{"type", "1\n"}}, "veth", Type::wiredEthernet},
      {"docker0",
       {{"type", "1\n"}, {"bridge/", ""}, {"uevent", "DEVTYPE=bridge\n"}},
       "bridge",
       Type::other},
      {"tap0", {{"type", "1\n"}, {"tun_flags", "0x1002\n"}}, "tun", Type::other},
      {"tun0", {{"type", "65534\n"}}, "tun", Type::other},
      {"wg0", {{"type", "65534\n"}, {"uevent", "DEVTYPE=wireguard\n"}}, "wireguard", Type::other},
      {"missing", {}, "", Type::other},
      {"../eth0", {}, "", Type::other},
  };
  for (const Interface& interface : interfaces) {
    for (const auto& [file, contents] : interface.files) {
      // The folder is made inside the loop over files, so a row without files, such as "missing",
      // gets no folder at all.
      const fs::path folder = net.path() / interface.name;
      fs::create_directories(folder);
      if (file.ends_with('/')) {
        fs::create_directories(folder / file);
      } else if (file.starts_with('@')) {
        // The link's target exists, so the entry is found whether a check follows links or not.
        fs::create_symlink("/dev/null", folder / file.substr(1));
      } else {
        testing::writeFile(folder / file, contents);
      }
    }
  }
  for (const Interface& interface : interfaces) {
    SCOPED_TRACE(interface.name);
    EXPECT_EQ(SysfsLinkClassifier::classify(net.path(), interface.name, interface.kind),
              interface.type);
  }
}

}  // namespace
}  // namespace vantorel
