/*
 * Tests how the settings are built from an optional vendor profile and a user file, both JSON, and
 * what is reported when something is wrong. The fixture writes the two files into a temporary
 * folder, loads them and captures the log. The cases follow the data through reading, merging,
 * decoding, clamping and checking, where the earliest problem is the one returned. Bad values end
 * in defaults, with the access code handled separately so that an error does not silently drop it.
 * The last tests call the merge and the error texts directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/config/ConfigMerge.h"
#include "core/config/VantorelConfig.h"
#include "core/support/UserFolders.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::writeAt;
namespace fs = std::filesystem;

// Holds a temporary folder with places for a user file and a profile file, and a log capture that
// lives as long as the test. Messages pile up across loads within one test, so a test that checks
// several loads has to clear the sink in between.
class VantorelConfigTest : public ::testing::Test {
 protected:
  fs::path userFile() const { return folder.path() / "user" / "config.json"; }
  fs::path profileFolder() const { return folder.path() / "Profile"; }

  // A null argument leaves that file as it is rather than deleting it, so a file written by an
  // earlier call in the same test still takes part. The literal paths here must match userFile()
  // and profileFolder().
  LoadedConfig load(const char* user, const char* profile = nullptr) {
    if (user != nullptr) writeAt(folder, "user/config.json", user);
    if (profile != nullptr) writeAt(folder, "Profile/config.json", profile);
    return VantorelConfig::load(userFile(), profileFolder());
  }

  TempDir folder;
  LogCapture logs;
};

// These two helpers return the general ConfigError type, so that the tables below can compare them
// directly with the loaded error.
ConfigError hostnameError(std::string value) {
  return VantorelConfigError::invalidHostname(std::move(value));
}
ConfigError colorError(std::string value) {
  return VantorelConfigError::invalidBrandColor(std::move(value));
}

TEST_F(VantorelConfigTest, NoFilesGiveDefaultsAndNoError) {
  // No profile folder is given at all here, and the user file does not exist either. A missing
  // file is a normal state, so neither an error nor a log line may result.
  const LoadedConfig loaded = VantorelConfig::load(userFile(), std::nullopt);
  EXPECT_EQ(loaded.config, VantorelConfig{});
  EXPECT_FALSE(loaded.error.has_value());
  EXPECT_EQ(VantorelConfig{}.hostname, "vantorel");
  EXPECT_FALSE(VantorelConfig{}.motionFPS.has_value());
  EXPECT_TRUE(logs.sink().messages("config").empty());
  // An empty profile folder (the default build) is the same as none.
  EXPECT_EQ(VantorelConfig::load(userFile(), profileFolder()).config, VantorelConfig{});
}

TEST_F(VantorelConfigTest, UserFileValuesAreDecodedClampedAndChecked) {
  const std::string letters63(63, 'a');
  struct Case {
    std::string json;
    std::function<void(VantorelConfig&)> expect;
    std::optional<ConfigError> error;
  };
  // Each case edits a default configuration, so fields it does not mention must keep their
  // defaults. That is how "fps": 20.0 and the null values are checked. Numbers out of range are
  // clamped, as with fps 500 to 60 or budgetMbps 5 to 10. Host names are lowercased before they
  // are checked, so "My.Studio" is reported as "my.studio". 63 letters pass and 64 fail, while an
  // empty name is accepted.
  const std::vector<Case> cases = {
      {R"({"fps": 500, "scale": 0.5, "budgetMbps": 5})",
       [](auto& c) { c.fps = 60, c.scale = 1.0, c.budgetMbps = 10; }},
      {R"({"fps": 0, "jpegQuality": 7, "motionQuality": 0, "budgetMbps": 1e6, "scale": 9})",
       [](auto& c) {
         // Hits the other ends of the ranges: fps 0 rises to 1 and motionQuality 0 to 0.1, while
         // jpegQuality 7 drops to 1.0, budgetMbps 1e6 to 10000 and scale 9 to 2.
         c.fps = 1, c.jpegQuality = 1.0, c.motionQuality = 0.1, c.budgetMbps = 10000, c.scale = 2;
       }},
      {R"({"motionFps": 0})", [](auto& c) { c.motionFPS = 1; }},
      {R"({"motionFps": 99})", [](auto& c) { c.motionFPS = 60; }},
      {R"({"motionFps": 12, "port": 8080, "fps": 20.0})",
       [](auto& c) { c.motionFPS = 12, c.port = 8080; }},
      {R"({"port": 0, "unknown": [1, 2]})", [](auto& c) { c.port = 0; }},
      {R"({"port": 65535, "jpegQuality": 1})", [](auto& c) { c.port = 65535, c.jpegQuality = 1; }},
      {R"({"motionFps": null, "fps": null, "hostname": null})", [](auto&) {}},
      {R"({"hostname": "Studio-1"})", [](auto& c) { c.hostname = "studio-1"; }},
      {R"({"hostname": ""})", [](auto& c) { c.hostname = ""; }},
      {R"({"hostname": ")" + letters63 + R"("})", [&](auto& c) { c.hostname = letters63; }},
      {R"({"hostname": "My.Studio"})", [](auto&) {}, hostnameError("my.studio")},
      {R"({"hostname": ")" + letters63 + R"(a"})", [](auto&) {}, hostnameError(letters63 + "a")},
      {R"({"hostname": "-studio"})", [](auto&) {}, hostnameError("-studio")},
      {R"({"hostname": "studio-"})", [](auto&) {}, hostnameError("studio-")},
      {R"({"hostname": "ÉCOLE"})", [](auto&) {}, hostnameError("école")},
      {R"({"brand": {"color": "#E2791b", "name": "Acme"}})",
       [](auto& c) { c.brand = BrandConfig{.name = "Acme", .color = "#E2791b"}; }},
      {R"({"brand": {"color": "#12345", "name": "Acme"}})",
       [](auto& c) { c.brand = BrandConfig{.name = "Acme"}; }, colorError("#12345")},
      {R"({"brand": {"color": "#12345g"}})", [](auto& c) { c.brand = BrandConfig{}; },
       colorError("#12345g")},
      // Only the host name is replaced and reported; the colour stays as written.
      {R"({"hostname": "a.b", "brand": {"color": "red"}, "fps": 90})",
       [](auto& c) { c.brand = BrandConfig{.color = "red"}, c.fps = 60; }, hostnameError("a.b")},
      {R"({"brand": null})", [](auto&) {}},
      {R"({"brand": {"name": null, "waiting": "Soon", "disconnected": "Gone"}})",
       [](auto& c) { c.brand = BrandConfig{.waiting = "Soon", .disconnected = "Gone"}; }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.json);
    const LoadedConfig loaded = load(testCase.json.c_str());
    VantorelConfig expected;
    testCase.expect(expected);
    EXPECT_EQ(loaded.config, expected);
    EXPECT_EQ(loaded.error, testCase.error);
  }
}

TEST_F(VantorelConfigTest, ValuesOfTheWrongTypeDiscardEverything) {
  // A port out of range counts as undecodable, unlike fps, which is clamped. A fraction such as
  // 1.5 is refused for fps, although 20.0 is accepted elsewhere, and 1e30 is a whole number too
  // large for an integer.
  const char* cases[] = {
      R"({"fps": "20", "port": 8080})",
      R"({"port": 70000})",
      R"({"port": -1})",
      R"({"fps": 1.5})",
      R"({"fps": 1e30})",
      R"({"motionFps": true})",
      R"({"scale": "2"})",
      R"({"hostname": 5})",
      R"({"brand": "Acme"})",
      R"({"brand": {"name": 3}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    // The capture is shared by the whole loop. Without clearing it, a message from an earlier case
    // could satisfy the log check below.
    logs.sink().clear();
    // The vendor profile's settings are lost too.
    const LoadedConfig loaded = load(json, R"({"hostname": "vendor", "fps": 5})");
    EXPECT_EQ(loaded.config, VantorelConfig{});
    ASSERT_TRUE(loaded.error.has_value());
    // The error is a variant. get_if gives null for another kind of error, and the assertion after
    // it then ends the test before the pointer is used.
    const auto* error = std::get_if<ConfigFileError>(&*loaded.error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ConfigFileError::Kind::undecodable);
    EXPECT_FALSE(error->text.empty());
    EXPECT_TRUE(logs.contains("config", LogLevel::error,
                              "merged config could not be decoded: " + error->text));
  }
}

TEST_F(VantorelConfigTest, AnErrorElsewhereNeverOpensARoomWithACode) {
  struct Case {
    const char* user;
    const char* profile;
    std::optional<std::string> code;
  };
  // A readable code survives a failure in another field, and one that breaks the code rules
  // becomes "auto". The user's code comes before the vendor's, and an explicit null means no code.
  // If the user file cannot be used as an object but mentions accessCode, the vendor's code
  // applies if there is one, else "auto". A broken file that does not mention it leaves the room
  // without a code.
  const Case cases[] = {
      {R"({"fps": "20", "accessCode": "Room42"})", nullptr, "Room42"},
      {R"({"accessCode": "Room42", "brand": {"name": 3}})", nullptr, "Room42"},
      {R"({"fps": "20", "accessCode": "no!"})", nullptr, "auto"},
      {R"({"fps": "20"})", R"({"accessCode": "Vendor1"})", "Vendor1"},
      {R"({"fps": "20", "accessCode": null})", nullptr, std::nullopt},
      {R"({"fps": "20"})", nullptr, std::nullopt},
      // Files that are no object at all, but name a code.
      {R"({"accessCode": "Room42",})", nullptr, "auto"},
      {R"(["accessCode", "Room42"])", nullptr, "auto"},
      {R"({"accessCode": "Room42")", R"({"accessCode": "Vendor1"})", "Vendor1"},
      {R"({"port": 8080)", nullptr, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.user);
    // Most cases pass no profile, and load() would then leave the previous case's file in place,
    // letting its code leak into this result. Removing a file that does not exist is not an error.
    std::filesystem::remove(profileFolder() / "config.json");
    const LoadedConfig loaded = load(testCase.user, testCase.profile);
    ASSERT_TRUE(loaded.error.has_value());
    EXPECT_EQ(loaded.config.accessCode, testCase.code);
    EXPECT_FALSE(loaded.config.port.has_value());  // the defaults otherwise
  }
}

TEST_F(VantorelConfigTest, FirstErrorWinsInOrderProfileUserDecodeHostnameColor) {
  using Kind = ConfigFileError::Kind;
  struct Case {
    const char* profile;
    const char* user;
    std::optional<Kind> fileError;  // else a VantorelConfigError is expected
  };
  // Every row has two faults, so the kind that comes back shows which check takes precedence. The
  // last row fails in decoding and also has a bad host name: decoding is reported.
  constexpr Case cases[] = {
      {"{broken", "[1]", Kind::notJSON},                     // the profile's error wins
      {"[1]", "{broken", Kind::notAnObject},                 // the profile's error wins
      {R"({"fps": "x"})", "{broken", Kind::notJSON},         // the user's error beats decoding
      {R"({"hostname": "a.b"})", "{broken", Kind::notJSON},  // ... and the host name
      {R"({"brand": {"color": "x"}})", "7", Kind::notJSON},  // a top-level fragment is not JSON
      {R"({"fps": "x"})", R"({"hostname": "a.b"})", Kind::undecodable},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.profile) + " / " + testCase.user);
    const LoadedConfig loaded = load(testCase.user, testCase.profile);
    ASSERT_TRUE(loaded.error.has_value());
    const auto* error = std::get_if<ConfigFileError>(&*loaded.error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, testCase.fileError);
  }

  // A broken user file keeps the profile's settings and still checks the host name silently.
  const LoadedConfig loaded = load("[1, 2]", R"({"hostname": "Bad.Name", "port": 81})");
  // The port comes from the profile, which shows that its settings outlive the user file's error.
  // The profile's host name contains a dot and is replaced by the default, yet the returned error
  // is still the one about the file.
  EXPECT_EQ(loaded.config.port, 81);
  EXPECT_EQ(loaded.config.hostname, "vantorel");
  EXPECT_EQ(loaded.error, ConfigError(ConfigFileError{
                              Kind::notAnObject, "config.json is valid JSON but not an object"}));
}

TEST_F(VantorelConfigTest, BrokenFilesAreReportedAndLogged) {
  // A folder where the file should be cannot be read, even by root.
  fs::create_directories(userFile());
  // The path exists but is a folder, which must count as unreadable and not as a missing file,
  // since a missing file gives no error.
  LoadedConfig loaded = VantorelConfig::load(userFile(), std::nullopt);
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_EQ(std::get<ConfigFileError>(*loaded.error).kind, ConfigFileError::Kind::unreadable);
  // rfind with position 0 looks for the prefix at the very start. The rest of the text is left
  // open because it carries the reason for the failure.
  EXPECT_EQ(describe(*loaded.error).rfind("config.json could not be read: ", 0), 0u);
  EXPECT_TRUE(logs.sink().messages("config").empty()) << "the caller logs the user file's error";

  // The null user argument matters: a folder still stands at the user file's path, so nothing
  // could be written there. That leaves both files broken, and the profile's error is the one
  // returned.
  loaded = load(nullptr, R"({"port": 1} trailing)");
  ASSERT_TRUE(loaded.error.has_value());
  const std::string text = describe(*loaded.error);
  EXPECT_EQ(text.rfind("config.json is not valid JSON: ", 0), 0u) << text;
  EXPECT_TRUE(logs.contains(
      "config", LogLevel::error,
      "bundled profile at " + (profileFolder() / "config.json").string() + " ignored: " + text));
  EXPECT_EQ(loaded.config, VantorelConfig{});
}

TEST_F(VantorelConfigTest, LoadedProfileIsLoggedOnlyWhenAllChecksPass) {
  load(R"({"port": 8080})", R"({"hostname": "Booth"})");
  // Comparing the whole list proves that there is one message and no other. The check after it
  // adds the level. The host name appears in lower case, so the line is written after the value
  // has been normalised.
  EXPECT_EQ(logs.sink().messages("config"),
            std::vector<std::string>{"loaded bundled profile hostname=booth"});
  EXPECT_TRUE(logs.contains("config", LogLevel::info, "loaded bundled profile hostname=booth"));

  logs.sink().clear();
  // The profile is fine here and the bad colour comes from the user file, yet the line must still
  // be missing.
  load(R"({"brand": {"color": "no"}})", R"({"hostname": "booth"})");
  EXPECT_TRUE(logs.sink().messages("config").empty());
}

TEST_F(VantorelConfigTest, ProfileAndUserFileMergeKeyByKey) {
  // Expected vendor paths are built from these two: a relative path such as "logo.png" belongs to
  // the profile folder, and a leading tilde stands for the home folder.
  const std::string F = profileFolder().string();
  const std::string home = homeFolder().string();
  const char* profile =
      R"({"hostname": "booth", "fps": 30,
          "brand": {"name": "Vendor", "image": "logo.png", "font": "~/fonts/a.woff2", "color": "#000000"}})";
  struct Case {
    const char* user;
    std::optional<BrandConfig> brand;
    const char* hostname;
  };
  // The user's brand keys replace the vendor's one by one, and a null removes the vendor's value:
  // "image": null leaves no image, while name and colour stay. Paths from the user file are not
  // tied to the profile folder, so "mine.ttf" comes through as written. In the last row the string
  // cannot be decoded as a brand, so everything falls back to defaults, including the host name.
  const Case cases[] = {
      {R"({"brand": {"name": "X"}})",
       BrandConfig{.name = "X",
                   .image = F + "/logo.png",
                   .font = home + "/fonts/a.woff2",
                   .color = "#000000"},
       "booth"},
      {R"({"brand": null})", std::nullopt, "booth"},
      {R"({"port": 8080})",
       BrandConfig{.name = "Vendor",
                   .image = F + "/logo.png",
                   .font = home + "/fonts/a.woff2",
                   .color = "#000000"},
       "booth"},
      {R"({"brand": {"image": null, "font": "mine.ttf"}, "hostname": "mine"})",
       BrandConfig{.name = "Vendor", .font = "mine.ttf", .color = "#000000"}, "mine"},
      {R"({"brand": "replaced by a string fails"})", std::nullopt, "vantorel"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.user);
    const LoadedConfig loaded = load(testCase.user, profile);
    EXPECT_EQ(loaded.config.brand, testCase.brand);
    EXPECT_EQ(loaded.config.hostname, testCase.hostname);
  }

  // Absolute vendor paths stay; a vendor brand that is not an object is left for decoding.
  const LoadedConfig absolute = load("{}", R"({"brand": {"image": "/srv/logo.svg"}})");
  ASSERT_TRUE(absolute.config.brand.has_value());
  EXPECT_EQ(absolute.config.brand->image, "/srv/logo.svg");
}

TEST_F(VantorelConfigTest, AccessCodeIsNoneAFixedCodeOrAutoNeverOpenByMistake) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
    bool logged;
  };
  // A fixed code has 4 to 12 ASCII letters or digits: "4829" and "Room42Blue99" sit on the two
  // limits, while 3 and 13 characters fail. Anything else that is present and not null turns into
  // "auto", even a number or a boolean, so a typing mistake still leaves the room with a code.
  const Case cases[] = {
      {"{}", std::nullopt, false},
      {R"({"accessCode": null})", std::nullopt, false},
      {R"({"accessCode": "auto"})", "auto", false},
      {R"({"accessCode": "4829"})", "4829", false},
      {R"({"accessCode": "Room42Blue99"})", "Room42Blue99", false},
      {R"({"accessCode": "abc"})", "auto", true},
      {R"({"accessCode": "abcdefghijklm"})", "auto", true},
      {R"({"accessCode": "48 29"})", "auto", true},
      {R"({"accessCode": ""})", "auto", true},
      {R"({"accessCode": "caf\u00e9s"})", "auto", true},
      {R"({"accessCode": 482913})", "auto", true},
      {R"({"accessCode": true})", "auto", true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.json);
    // A new capture for each case lets the count below start from zero.
    LogCapture capture;
    const LoadedConfig loaded = load(testCase.json);
    EXPECT_EQ(loaded.config.accessCode, testCase.expected);
    // A bad code is logged but is not an error, unlike a wrong type in fields such as hostname.
    EXPECT_FALSE(loaded.error.has_value());
    EXPECT_EQ(capture.sink().messages("config").size(), testCase.logged ? 1u : 0u);
  }
}

TEST(ConfigMergeTest, OnlyBrandMergesOneLevelDeep) {
  using nlohmann::json;
  struct Case {
    const char* bundled;
    const char* user;
    const char* expected;
  };
  // Under "brand", keys missing from the user file are kept from the bundled one. Other objects
  // are replaced whole, so "other" loses its y. A user's null stays in the result as null instead
  // of being dropped, which lets it override the bundled value. If the bundled brand is not an
  // object, the user's replaces it.
  constexpr Case cases[] = {
      {R"({"a": 1, "brand": {"name": "V", "image": "i"}})", R"({"brand": {"name": "U"}})",
       R"({"a": 1, "brand": {"name": "U", "image": "i"}})"},
      {R"({"brand": {"name": "V"}})", R"({"brand": null})", R"({"brand": null})"},
      {R"({"brand": {"name": "V"}})", R"({"brand": {"name": null}})",
       R"({"brand": {"name": null}})"},
      {R"({"brand": "V"})", R"({"brand": {"name": "U"}})", R"({"brand": {"name": "U"}})"},
      {R"({"other": {"x": 1, "y": 2}})", R"({"other": {"x": 3}})", R"({"other": {"x": 3}})"},
      {R"({})", R"({"port": 1})", R"({"port": 1})"},
      {R"({"port": 1})", R"({})", R"({"port": 1})"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.bundled) + " + " + testCase.user);
    // Parsed values are compared rather than text, so spacing and key order do not matter.
    EXPECT_EQ(ConfigMerge::merge(json::parse(testCase.bundled), json::parse(testCase.user)),
              json::parse(testCase.expected));
  }
}

TEST(VantorelConfigErrorTest, DescriptionsAreTheLoggedTexts) {
  EXPECT_EQ(VantorelConfigError::invalidHostname("my.studio").description(),
            "hostname \"my.studio\" must be 1-63 letters, digits, or hyphens (no dots); using "
            "\"vantorel\"");
  EXPECT_EQ(VantorelConfigError::invalidBrandColor("#12345").description(),
            "brand.color \"#12345\" must be #rrggbb; ignoring it");
  // Both errors carry the same text, so they can differ only by their kind.
  EXPECT_NE(VantorelConfigError::invalidHostname("x"), VantorelConfigError::invalidBrandColor("x"));
}

}  // namespace
}  // namespace vantorel
