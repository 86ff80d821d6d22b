// The link type of a network interface, read from its sysfs folder (/sys/class/net/<name>).
//
//   Wi-Fi          a `wireless` folder or a `phy80211` link, or DEVTYPE=wlan in `uevent`
//   cellular       DEVTYPE=wwan in `uevent`
//   loopback       `type` 772 (ARPHRD_LOOPBACK)
//   wired Ethernet `type` 1 (ARPHRD_ETHER) with a `device` link (a physical adapter, also a
//                  virtual machine's NIC), or a veth (link kind "veth"): the Ethernet pair that
//                  is a container's or namespace's cable to its host
//   other          everything else: bridges, tun/tap, VPNs, bonds, unreadable folders
//
// Pure apart from reading the folder; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/presence/PathMonitor.h"

namespace vantorel::SysfsLinkClassifier {

// `netFolder` is /sys/class/net (tests pass a folder of their own); `kind` is the rtnetlink link
// kind (IFLA_INFO_KIND, "" when the link has none).
[[nodiscard]] PathMonitor::InterfaceType classify(const std::filesystem::path& netFolder,
                                                  std::string_view name, std::string_view kind);

}  // namespace vantorel::SysfsLinkClassifier
