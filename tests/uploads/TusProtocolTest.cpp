// The resumable uploads' header parsers and formatters.
#include <gtest/gtest.h>

#include "core/uploads/TusProtocol.h"
#include "core/uploads/TusUploads.h"

namespace vantorel {
namespace {

using Metadata = std::map<std::string, std::string>;

// One bad pair refuses the whole header with nullopt, whereas an empty header is valid and gives
// an empty map. Values are padded base64: in "QW5uYQ==", "QW5u" gives "Ann" and "YQ==" gives "a".
// A key without a value maps to an empty string, and single spaces around the comma are tolerated.
TEST(TusProtocolTest, MetadataPairsDecodeAndMalformedOnesAreRefused) {
  struct Case {
    const char* header;
    std::optional<Metadata> expected;
  };
  const Case cases[] = {
      {"", Metadata{}},
      {"filename SU1HXzEuanBn,participant QW5uYQ==",
       Metadata{{"filename", "IMG_1.jpg"}, {"participant", "Anna"}}},
      {" participant  QW5uYQ== ", std::nullopt},  // two spaces: not a key and one value
      {"participant QW5uYQ== , filename SU1HXzEuanBn",
       Metadata{{"participant", "Anna"}, {"filename", "IMG_1.jpg"}}},
      {"is_confidential", Metadata{{"is_confidential", ""}}},
      {"participant 8J+Ygw==", Metadata{{"participant", "\xF0\x9F\x98\x83"}}},  // UTF-8
      {"participant QW5uYQ", std::nullopt},                                     // unpadded
      {"participant QW5u YQ==", std::nullopt},                  // a space inside the value
      {"participant QW5u*Q==", std::nullopt},                   // not base64
      {"participant QW5uYQ==,participant QmVu", std::nullopt},  // a key twice
      {",participant QW5uYQ==", std::nullopt},                  // an empty key
      {"participant Q===", std::nullopt},                       // too much padding
      {"participant QQ=A", std::nullopt},                       // padding inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TusProtocol::parseMetadata(c.header), c.expected) << c.header;
  }
}

// The upper limit is INT64_MAX; one more is refused instead of wrapping. Even a plus sign or a
// leading space is refused.
TEST(TusProtocolTest, CountsAreNonNegativeDecimalsThatFit) {
  EXPECT_EQ(TusProtocol::parseCount("0"), 0);
  EXPECT_EQ(TusProtocol::parseCount("2147483648"), 2147483648);
  EXPECT_EQ(TusProtocol::parseCount("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", "1.0", "1e3", " 1", "9223372036854775808", "0x10"}) {
    EXPECT_EQ(TusProtocol::parseCount(bad), std::nullopt) << bad;
  }
}

TEST(TusProtocolTest, DatesAreHttpDatesInGmt) {
  EXPECT_EQ(TusProtocol::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded: 1797206400 is exactly midnight, and the extra 0.9
  // seconds does not move it to 00:00:01.
  EXPECT_EQ(TusProtocol::httpDate(1797206400.9), "Mon, 14 Dec 2026 00:00:00 GMT");
}

// The near misses bracket the form of 32 lower-case hex digits: the same length in upper case,
// then 31 and 33 digits. Two IDs made in a row must differ.
TEST(TusProtocolTest, IdsAreFreshAndOnlyTheirOwnFormNamesAnUpload) {
  const std::string id = TusUploads::newUploadID();
  EXPECT_TRUE(TusProtocol::isUploadID(id));
  EXPECT_NE(id, TusUploads::newUploadID());
  for (const char* bad : {"", "../etc", "0123456789ABCDEF0123456789ABCDEF",
                          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(TusProtocol::isUploadID(bad)) << bad;
  }
}

// Escaping works on UTF-8 bytes, so "ë" becomes the two escapes %C3%AB. A space becomes %20, not a
// plus sign, while parentheses and the exclamation mark stay as they are.
TEST(TusProtocolTest, FileNamesInHeadersArePercentEncodedLikeEncodeURIComponent) {
  EXPECT_EQ(TusProtocol::encodeComponent("Anna-IMG_1.jpg"), "Anna-IMG_1.jpg");
  EXPECT_EQ(TusProtocol::encodeComponent("Team B-IMG 1.HEIC"), "Team%20B-IMG%201.HEIC");
  EXPECT_EQ(TusProtocol::encodeComponent("Zoë (2)!.jpg"), "Zo%C3%AB%20(2)!.jpg");
}

}  // namespace
}  // namespace vantorel
