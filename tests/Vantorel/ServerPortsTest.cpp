// The ports the server tries and the menu's texts for the outcome.
#include <gtest/gtest.h>

#include "Vantorel/ServerPorts.h"

namespace vantorel {
namespace {

// Takes a portable std::errc, so the cases don't depend on the error numbers of one system.
StreamServerError bindFailed(std::errc error) {
  return {StreamServerError::Kind::bindFailed, std::make_error_code(error)};
}

// A configured port has no fallbacks, and that includes 0, which counts as a configured value and
// not as "unset". Only nullopt gives the list of eleven: 80 first, then 8080 to 8089 in rising
// order.
TEST(ServerPortsTest, AConfiguredPortIsTriedAloneElse80AndTheTenFallbacks) {
  EXPECT_EQ(ServerPorts::candidates(8080), (std::vector<std::uint16_t>{8080}));
  EXPECT_EQ(ServerPorts::candidates(80), (std::vector<std::uint16_t>{80}));
  EXPECT_EQ(ServerPorts::candidates(0), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(
      ServerPorts::candidates(std::nullopt),
      (std::vector<std::uint16_t>{80, 8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089}));
}

// A refused or taken port says something about that port only, so the next one may work. The other
// errors, such as too many open files, would not be cured by another port. The last two rows have
// no error code at all, so the kind has to be looked at too.
TEST(ServerPortsTest, OnlyARefusedOrTakenPortMovesOnToTheNext) {
  struct Case {
    StreamServerError error;
    bool unavailable;
  };
  const Case cases[] = {
      {bindFailed(std::errc::permission_denied), true},
      {bindFailed(std::errc::address_in_use), true},
      {bindFailed(std::errc::too_many_files_open), false},
      {bindFailed(std::errc::address_not_available), false},
      {{StreamServerError::Kind::cancelled, {}}, false},
      {{StreamServerError::Kind::alreadyRunning, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.error.message());
    EXPECT_EQ(ServerPorts::isUnavailable(c.error), c.unavailable);
  }
}

// The suggested port is never the one that failed: 80 and 443 lead to 8080, but 8080 itself leads
// to 8081. The path is shortened only if the file is inside the home folder, so the one under /srv
// is written in full.
TEST(ServerPortsTest, TheTextsNameThePortTheReasonAndTheFileToEdit) {
  const std::filesystem::path home = "/home/sam";
  const std::filesystem::path config = "/home/sam/.config/Vantorel/config.json";
  EXPECT_EQ(ServerPorts::fallbackNotice(80, 8080), "Port 80 is not available; using 8080");
  EXPECT_EQ(ServerPorts::failureText(80, bindFailed(std::errc::permission_denied), config, home),
            "Can't listen on port 80: permission denied. Set \"port\": 8080 in "
            "~/.config/Vantorel/config.json, or see Vantorel Help.");
  EXPECT_EQ(ServerPorts::failureText(8080, bindFailed(std::errc::address_in_use), config, home),
            "Can't listen on port 8080: address already in use. Set \"port\": 8081 in "
            "~/.config/Vantorel/config.json, or see Vantorel Help.");
  EXPECT_EQ(ServerPorts::failureText(443, bindFailed(std::errc::permission_denied),
                                     "/srv/xdg/Vantorel/config.json", home),
            "Can't listen on port 443: permission denied. Set \"port\": 8080 in "
            "/srv/xdg/Vantorel/config.json, or see Vantorel Help.");
  // Takes no port: the error is the one from port 80, and the text names the range 8080 to 8089
  // itself. As those have all been tried, it suggests no particular number.
  EXPECT_EQ(ServerPorts::exhaustedText(bindFailed(std::errc::permission_denied), config, home),
            "Can't listen on port 80: permission denied, and ports 8080 to 8089 are in use. Set "
            "\"port\" to a free port in ~/.config/Vantorel/config.json, or see Vantorel Help.");
}

// The match is by whole folder names: "/home/samuel" starts with the letters of "/home/sam" but is
// not inside it. A slash at the end of the home path makes no difference, and a home of "/" or an
// empty one shortens nothing.
TEST(ServerPortsTest, OnlyAPathInsideTheHomeFolderIsShortenedToATilde) {
  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/sam/.config/Vantorel/config.json", "/home/sam", "~/.config/Vantorel/config.json"},
      {"/home/sam/.config/Vantorel/config.json", "/home/sam/", "~/.config/Vantorel/config.json"},
      {"/home/samuel/.config/Vantorel/config.json", "/home/sam",
       "/home/samuel/.config/Vantorel/config.json"},
      {"/etc/xdg/Vantorel/config.json", "/home/sam", "/etc/xdg/Vantorel/config.json"},
      {"/root/.config/Vantorel/config.json", "/", "/root/.config/Vantorel/config.json"},
      {"/x/Vantorel/config.json", "", "/x/Vantorel/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ServerPorts::shownPath(c.path, c.home), c.shown);
  }
}

}  // namespace
}  // namespace vantorel
