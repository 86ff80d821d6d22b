#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/uploads/UploadNaming.h"

namespace vantorel {
namespace {

namespace naming = UploadNaming;
using std::nullopt;
using std::optional;
using std::string;

struct NameCase {
  string input;
  optional<string> expected;
};

string repeat(const string& piece, int times) {
  string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(UploadNamingTest, ParticipantLabels) {
  const NameCase cases[] = {
      {"  Anna   Maria  ", "Anna Maria"},
      {"Zoe\xCC\x88", "Zo\xC3\xAB"},  // combining diaeresis becomes precomposed ë
      {"../../etc", "etc"},
      {"Anna/Bob", "AnnaBob"},
      {"a.b", "ab"},
      {"!!!", nullopt},
      {"", nullopt},
      {"Anna\tMaria", "Anna Maria"},
      {"Anna\r\n\x0B\x0C\xC2\x85Maria", "Anna Maria"},
      {"Anna\xE2\x80\xA8Maria", "Anna Maria"},  // line separator (Zl)
      {repeat("a", 45), repeat("a", 40)},
      {"Jean-Luc_2", "Jean-Luc_2"},
      {"\xE5\xBC\xA0\xE4\xBC\x9F", "\xE5\xBC\xA0\xE4\xBC\x9F"},  // Han letters stay
      {"%2F..%2Fetc", "2F2Fetc"},                                // undecoded escapes are just text
      {string("An\0na", 5), "Anna"},                             // NUL dropped
      {"\x01\x1B[31mAnna\x7F", "31mAnna"},                       // control characters dropped
      {"\xE2\x80\x8F"
       "Anna\xE2\x80\xAE",
       "Anna"},                       // RLM and RLO marks dropped
      {"\xFF\xFE\xC0\xAF", nullopt},  // invalid UTF-8 only
      {"C:\\Users\\Anna", "CUsersAnna"},
      {"\xF0\x9F\x98\x80", nullopt},   // an emoji is a symbol
      {" \t \xE3\x80\x80 ", nullopt},  // white space only (ideographic space too)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(naming::participantLabel(c.input), c.expected);
  }
}

TEST(UploadNamingTest, FileNames) {
  const string windowsPath = "C:\\Users\\x\\IMG 0001.JPG";
  const NameCase cases[] = {
      {windowsPath, "IMG 0001.JPG"},
      {"photos/holiday/DSC_1.nef", "DSC_1.nef"},
      {"..hidden.jpg", "hidden.jpg"},
      {".jpg", nullopt},
      {"report.pdf", nullopt},
      {"photo", nullopt},
      {"photo.", nullopt},
      {"IMG_1.HEIC", "IMG_1.HEIC"},
      {"a<b>c?.jpg", "abc.jpg"},
      {"my  photo .png", "my photo .png"},
      {"../../../etc/passwd", nullopt},
      {"../../../root/.ssh/x.jpg", "x.jpg"},
      {"..", nullopt},
      {"/", nullopt},
      {"", nullopt},
      {"a/b.jpg/", "b.jpg"},  // a trailing separator: the last non-empty piece
      {string("IMG\0.jpg\0.exe", 13), nullopt},
      {string("IMG\0.jpg", 8), "IMG.jpg"},
      {"\xE2\x80\xAEgpj.exe", nullopt},        // right-to-left override hides ".exe"
      {"photo\xE2\x80\x8F.jpg", "photo.jpg"},  // RLM before the extension dropped
      {"photo.jpg.exe", nullopt},
      {"photo.exe.jpg", "photo.exe.jpg"},
      {"photo.JpEg", "photo.JpEg"},
      {"\\\\server\\share\\IMG.tif", "IMG.tif"},
      {"photo.jpg:stream", nullopt},  // NTFS stream suffix: extension "jpgstream"
      {"CON.jpg", "CON.jpg"},         // harmless on this file system
      {"x.jpg.partial", nullopt},
      {".Anna-x.jpg.partial", nullopt},
      {"photo\r\n.jpg", "photo .jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(naming::fileName(c.input), c.expected);
  }
}

TEST(UploadNamingTest, LongNamesAreCutByCharactersThenBytes) {
  // At most 120 characters, cut from the stem: the extension stays.
  EXPECT_EQ(naming::fileName(repeat("a", 116) + ".jpg"), repeat("a", 116) + ".jpg");
  EXPECT_EQ(naming::fileName(repeat("a", 117) + ".jpg"), repeat("a", 116) + ".jpg");
  EXPECT_EQ(naming::fileName(repeat("a", 10000) + ".jpeg"), repeat("a", 115) + ".jpeg");
  EXPECT_EQ(naming::fileName(repeat("a", 300) + ".txt"), nullopt);
  EXPECT_EQ(naming::fileName(repeat("a/", 5000) + "b.png"), "b.png");
  EXPECT_EQ(naming::participantLabel(repeat("Ab ", 4000)), repeat("Ab ", 13) + "A");

  // A user-perceived character counts once, however many scalars it has.
  const string xMark = "x\xCC\x96";  // x with a combining grave below: one cluster, two scalars
  EXPECT_EQ(naming::fileName(repeat("a", 115) + xMark + ".jpg"), repeat("a", 115) + xMark + ".jpg");
  EXPECT_EQ(naming::participantLabel(repeat("a", 39) + xMark + "b"), repeat("a", 39) + xMark);

  // Non-Latin names stay within the file system's 255-byte limit for every name formed from them.
  const string han = "\xE5\xBC\xA0";  // 3 bytes
  const auto longLabel = naming::participantLabel(repeat(han, 40));
  ASSERT_TRUE(longLabel);
  EXPECT_LE(longLabel->size(), naming::kMaxLabelBytes);
  const auto longName = naming::fileName(repeat(han, 100) + ".jpg");
  ASSERT_TRUE(longName);
  EXPECT_LE(longName->size(), naming::kMaxFileNameBytes);
  EXPECT_TRUE(longName->ends_with(".jpg"));
  EXPECT_EQ(longName->substr(0, 3), han);
  // One cluster larger than the whole budget (a letter with 200 marks) leaves nothing usable.
  EXPECT_EQ(naming::fileName("a" + repeat("\xCC\x81", 200) + ".jpg"), nullopt);
  EXPECT_EQ(naming::participantLabel("a" + repeat("\xCC\x81", 200)), nullopt);
}

TEST(UploadNamingTest, CollisionNames) {
  struct Case {
    const char* name;
    std::int64_t attempt;
    const char* expected;
  };
  const Case cases[] = {
      {"IMG_1.jpg", 1, "IMG_1.jpg"},
      {"IMG_1.jpg", 0, "IMG_1.jpg"},
      {"IMG_1.jpg", 2, "IMG_1-2.jpg"},
      {"Anna-DSC.nef", 17, "Anna-DSC-17.nef"},
      {"README", 3, "README-3"},
      {"a.b.c.png", 100, "a.b.c-100.png"},
      {"my photo .png", 2, "my photo -2.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(naming::collisionName(c.name, c.attempt), c.expected);
    if (c.attempt >= 2) {
      EXPECT_EQ(naming::collisionAttempt(c.name, c.expected), c.attempt);
    }
  }
}

TEST(UploadNamingTest, CollisionAttemptReadsOnlyTheNamesCollisionNameWrites) {
  struct Case {
    const char* candidate;
    std::optional<std::int64_t> attempt;
  };
  const Case cases[] = {
      {"IMG_1-7.jpg", 7},
      {"IMG_1-123456789012345678.jpg", 123456789012345678},
      {"IMG_1.jpg", std::nullopt},
      {"IMG_1-1.jpg", std::nullopt},
      {"IMG_1-07.jpg", std::nullopt},
      {"IMG_1-.jpg", std::nullopt},
      {"IMG_1-7.png", std::nullopt},
      {"IMG_1-7a.jpg", std::nullopt},
      {"IMG_2-7.jpg", std::nullopt},
      {"IMG_1-1234567890123456789.jpg", std::nullopt},
      {"IMG_1-+7.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(naming::collisionAttempt("IMG_1.jpg", c.candidate), c.attempt);
  }
  EXPECT_EQ(naming::collisionAttempt("README", "README-12"), 12);
  EXPECT_EQ(naming::collisionAttempt("README", "README-12.jpg"), std::nullopt);
}

TEST(UploadNamingTest, AllowedExtensions) {
  for (const char* yes : {"JPG", "cr3", "jpeg", "TIFF", "3fr", "X3F"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(naming::isAllowedExtension(yes));
  }
  for (const char* no : {".jpg", "gif", "", "jpg ", "pdf", "partial"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(naming::isAllowedExtension(no));
  }
  EXPECT_EQ(naming::allowedExtensionList(),
            "3fr, arw, cr2, cr3, dng, fff, heic, heif, iiq, jpeg, jpg, nef, nrw, orf, pef, png, "
            "raf, rw2, srw, tif, tiff, x3f");
}

}  // namespace
}  // namespace vantorel
