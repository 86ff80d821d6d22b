/*
 * Checks two pure text functions with tables of cases: picturesFolder, which takes the text of a
 * user-dirs file and a home folder, and expandingTilde, which takes a path and a home folder. The
 * home folder is passed in as /home/ann, so the results do not depend on the account that runs the
 * tests.
 */
#include <gtest/gtest.h>

#include "core/support/UserFolders.h"

namespace vantorel {
namespace {

TEST(UserFoldersTest, PicturesFolderFromUserDirsFile) {
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> expected;
  };
  // The last assignment wins (A then B gives B), a trailing CR LF is dropped, and a commented,
  // unquoted or relative value gives nullopt.
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/ann/Bilder"},
      {"# XDG_PICTURES_DIR=\"$HOME/No\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},
      {"XDG_PICTURES_DIR=\"$HOME\"", "/home/ann"},
      {"XDG_PICTURES_DIR=relative", std::nullopt},
      {"XDG_PICTURES_DIR=\"Pics\"", std::nullopt},
      {"XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=\"$HOME/B\"\r\n", "/home/ann/B"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(picturesFolder(c.text, "/home/ann"), c.expected);
  }
}

TEST(UserFoldersTest, TildeExpansion) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Only a leading "~" that stands alone or comes before a slash is expanded.
  constexpr Case cases[] = {
      {"~", "/home/ann"},
      {"~/logo.png", "/home/ann/logo.png"},
      {"~ann/logo.png", "~ann/logo.png"},
      {"logo~.png", "logo~.png"},
      {"/abs/~/x", "/abs/~/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(expandingTilde(c.path, "/home/ann"), c.expected);
  }
}

}  // namespace
}  // namespace vantorel
