/*
 * Checks both directions of the JSON form of a StatusSnapshot. Encoding is compared as exact text,
 * so member order and the absence of spaces are part of the contract. Decoding is looser about
 * order and unknown members but strict about types and required members, and it yields an empty
 * optional on failure. A round trip ties the two together for values at the edges.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "core/http/StatusSnapshot.h"

namespace vantorel {

// Must stay in the namespace of StatusSnapshot for gtest to find it. A snapshot that cannot be
// encoded prints as {}.
void PrintTo(const StatusSnapshot& s, std::ostream* out) { *out << s.toJSON(); }

namespace {

TEST(StatusSnapshotTest, EncodesCompactlyInFieldOrder) {
  const StatusSnapshot shared{true, 3, "Display 1 (main) 1512\u00d7982", 20, "1.4", "57"};
  EXPECT_EQ(shared.toJSON(),
            "{\"sharing\":true,\"viewers\":3,\"source\":\"Display 1 (main) 1512\u00d7982\","
            "\"fps\":20,\"version\":\"1.4\",\"build\":\"57\"}");
  // A missing source is left out altogether instead of being written as null, while zero counts
  // are still written.
  const StatusSnapshot idle{false, 0, std::nullopt, 0, "1.4", "57"};
  EXPECT_EQ(idle.toJSON(), R"({"sharing":false,"viewers":0,"fps":0,"version":"1.4","build":"57"})");
}

TEST(StatusSnapshotTest, EncodingFailureGivesAnEmptyObject) {
  // The byte 0xFF never occurs in valid UTF-8. One bad field empties the whole object, so no
  // partial status is sent out.
  const StatusSnapshot snapshot{true, 1, "bad \xff title", 20, "1.4", "57"};
  EXPECT_EQ(snapshot.toJSON(), "{}");
}

TEST(StatusSnapshotTest, RoundTrips) {
  // The last row holds the largest signed 64-bit number, a negative fps and an empty source, which
  // must come back as an empty string and not as a missing one.
  const StatusSnapshot cases[] = {
      {true, 3, "Terminal \"x\" \u2014 \\ / \n", 20, "1.4", "57"},
      {false, 0, std::nullopt, 0, "", ""},
      {true, 9223372036854775807, "", -1, "0.1.0", "1"},
  };
  for (const StatusSnapshot& snapshot : cases) {
    SCOPED_TRACE(snapshot.toJSON());
    // An empty optional never equals a snapshot, so a failed decode fails here too.
    EXPECT_EQ(StatusSnapshot::fromJSON(snapshot.toJSON()), snapshot);
  }
}

TEST(StatusSnapshotTest, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<StatusSnapshot> expected;
  };
  // Shared by the rows that must succeed: an absent source and a null source decode to the same
  // value.
  const StatusSnapshot noSource{true, 2, std::nullopt, 5, "1.4", "57"};
  // Numbers are not coerced: 5.5 is refused instead of cut to 5, and 9223372036854775808, one
  // above the signed 64-bit maximum, is refused instead of wrapping. Source may be absent, but one
  // of the wrong type still rejects the whole object.
  const Case cases[] = {
      {"no source", R"({"sharing":true,"viewers":2,"fps":5,"version":"1.4","build":"57"})",
       noSource},
      {"null source",
       R"({"sharing":true,"viewers":2,"source":null,"fps":5,"version":"1.4","build":"57"})",
       noSource},
      {"any member order, unknown members ignored",
       R"({"build":"57","extra":[1],"version":"1.4","fps":5,"viewers":2,"sharing":true})",
       noSource},
      {"missing build", R"({"sharing":true,"viewers":2,"fps":5,"version":"1.4"})", std::nullopt},
      {"missing version", R"({"sharing":true,"viewers":2,"fps":5,"build":"57"})", std::nullopt},
      {"missing sharing", R"({"viewers":2,"fps":5,"version":"1.4","build":"57"})", std::nullopt},
      {"missing viewers", R"({"sharing":true,"fps":5,"version":"1.4","build":"57"})", std::nullopt},
      {"missing fps", R"({"sharing":true,"viewers":2,"version":"1.4","build":"57"})", std::nullopt},
      {"sharing as number", R"({"sharing":1,"viewers":2,"fps":5,"version":"1.4","build":"57"})",
       std::nullopt},
      {"viewers as string",
       R"({"sharing":true,"viewers":"2","fps":5,"version":"1.4","build":"57"})", std::nullopt},
      {"fractional fps", R"({"sharing":true,"viewers":2,"fps":5.5,"version":"1.4","build":"57"})",
       std::nullopt},
      {"viewers beyond 64 bits",
       R"({"sharing":true,"viewers":9223372036854775808,"fps":5,"version":"1.4","build":"57"})",
       std::nullopt},
      {"build as number", R"({"sharing":true,"viewers":2,"fps":5,"version":"1.4","build":57})",
       std::nullopt},
      {"source as number",
       R"({"sharing":true,"viewers":2,"source":1,"fps":5,"version":"1.4","build":"57"})",
       std::nullopt},
      {"an array", "[]", std::nullopt},
      {"not JSON", "{\"sharing\":", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusSnapshot::fromJSON(c.json), c.expected);
  }
}

}  // namespace
}  // namespace vantorel
