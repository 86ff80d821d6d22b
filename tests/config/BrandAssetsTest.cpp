/*
 * Checks how brand images and fonts are read from disk and how the brand settings themselves are
 * validated. The fixture redirects the home folder, so paths starting with a tilde resolve to
 * files the tests have just written. Reading yields bytes plus a content type, or nothing, and
 * loading a whole brand combines two such reads that may fail separately. The last test needs no
 * files of its own and covers the colour format and path expansion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/config/BrandConfig.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::TempDir;
using testing::writeAt;
namespace fs = std::filesystem;
using File = BrandConfig::Assets::File;

// Points $HOME at a temporary folder for the test's duration.
class BrandAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* home = std::getenv("HOME")) savedHome = home;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
  }

  TempDir home;
  std::optional<std::string> savedHome;
};

TEST_F(BrandAssetsTest, ReadsKnownTypesUpToTheLimit) {
  const std::string logo(50 * 1024, 'L');
  // The upper-case extension shows that the type lookup ignores case.
  writeAt(home, "logo.PNG", logo);
  writeAt(home, "font.woff2", "wOF2");
  writeAt(home, "logo.bmp", "BM");
  writeAt(home, "noextension", "x");
  // This file and the next straddle the size limit: exactly maxBytes is accepted, one byte more is
  // refused.
  writeAt(home, "exact.jpg", std::string(BrandConfig::Assets::maxBytes, 'x'));
  writeAt(home, "over.jpg", std::string(BrandConfig::Assets::maxBytes + 1, 'x'));
  // A folder with a known image extension must be refused as well, so the extension alone is not
  // enough.
  fs::create_directories(home.path() / "folder.png");
  const std::string root = home.path().string();

  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> contentType;  // nothing: no asset
  };
  const Case cases[] = {
      {"~/logo.PNG", "image/png"},     {root + "/logo.PNG", "image/png"},
      {"~/font.woff2", "font/woff2"},  // the type follows the extension, whichever field names it
      {"~/exact.jpg", "image/jpeg"},   {"~/over.jpg", std::nullopt},
      {"~/logo.bmp", std::nullopt},    {"~/noextension", std::nullopt},
      {"~/missing.png", std::nullopt}, {"~/folder.png", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.path.value_or("(none)"));
    const std::optional<File> file = BrandConfig::Assets::read(testCase.path);
    // Once both sides agree on whether there is a value, the content type can be dereferenced
    // below.
    ASSERT_EQ(file.has_value(), testCase.contentType.has_value());
    if (file) {
      EXPECT_EQ(file->contentType, *testCase.contentType);
    }
  }
  EXPECT_EQ(toString(BrandConfig::Assets::read("~/logo.PNG")->bytes), logo);
  EXPECT_EQ(BrandConfig::Assets::read("~/exact.jpg")->bytes.size(),
            static_cast<std::size_t>(BrandConfig::Assets::maxBytes));
}

TEST_F(BrandAssetsTest, LoadsImageAndFontIndependently) {
  writeAt(home, "logo.svg", "<svg/>");
  // The font file does not exist. Its failure must leave the image in place.
  const BrandConfig::Assets assets =
      BrandConfig::Assets::load(BrandConfig{.image = "~/logo.svg", .font = "~/gone.ttf"});
  EXPECT_EQ(assets.image, (File{toBytes("<svg/>"), "image/svg+xml"}));
  EXPECT_FALSE(assets.font.has_value());

  EXPECT_EQ(BrandConfig::Assets::load(std::nullopt), BrandConfig::Assets::none());
  EXPECT_EQ(BrandConfig::Assets::load(BrandConfig{.name = "Acme"}), BrandConfig::Assets::none());
}

TEST(BrandConfigTest, ColorRuleAndPathExpansion) {
  struct Case {
    const char* color;
    bool valid;
  };
  // In UTF-8 the last entry is 7 bytes long, one for the hash and two for each letter, so it has
  // the length of a valid colour and must fail on its characters.
  constexpr Case colors[] = {{"#E2791b", true},   {"#000000", true}, {"#12345", false},
                             {"#1234567", false}, {"123456", false}, {"#12345g", false},
                             {"", false},         {"#ÿÿÿ", false}};
  for (const Case& c : colors) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(BrandConfig::isValidColor(c.color), c.valid);
  }

  // Each field contains a tilde, but just the image is both a path and starts with one. The font
  // has its tilde in the middle, and the name and colour are not paths, so those three must come
  // back unchanged.
  const BrandConfig brand{.name = "~/name", .image = "~/a.png", .font = "/b/~.ttf", .color = "~"};
  const BrandConfig expanded = brand.expandingPaths();
  EXPECT_NE(expanded.image, brand.image);
  EXPECT_FALSE(expanded.image->starts_with("~"));
  EXPECT_EQ(expanded.font, brand.font);
  EXPECT_EQ(expanded.name, brand.name);
  EXPECT_EQ(expanded.color, brand.color);
}

}  // namespace
}  // namespace vantorel
