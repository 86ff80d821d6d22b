/*
 * Feeds argument lists to the command line parser and compares either the full set of options or
 * the exact error text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantorel/CommandLine.h"

namespace vantorel {
namespace {

TEST(CommandLineTest, ParsesOptionsAndRejectsTheRest) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<CommandLineOptions> expected;  // nothing: an error
    const char* error = "";
  };
  // --share may take the next argument as its source id, but not when that is an option: "--share
  // --headless" sets both flags and no id. Only one argument is taken, so in "--share a b" the "b"
  // is refused. The form with "=" must have an id. Repeating an option changes nothing.
  const Case cases[] = {
      {{}, CommandLineOptions{}},
      {{"--headless", "--verbose"}, CommandLineOptions{.headless = true, .verbose = true}},
      {{"--version", "--version"}, CommandLineOptions{.version = true}},
      {{"--headless", "--uploads"}, CommandLineOptions{.headless = true, .uploads = true}},
      {{"-h"}, CommandLineOptions{.help = true}},
      {{"--help", "--headless"}, CommandLineOptions{.help = true, .headless = true}},
      {{"--headles"}, std::nullopt, "unknown option: --headles"},
      {{"--headless", "extra"}, std::nullopt, "unexpected argument: extra"},
      {{"-v"}, std::nullopt, "unknown option: -v"},
      {{"--share"}, CommandLineOptions{.share = true}},
      {{"--share", "--headless"}, CommandLineOptions{.headless = true, .share = true}},
      {{"--headless", "--share", "window-7"},
       CommandLineOptions{.headless = true, .share = true, .shareSourceID = "window-7"}},
      {{"--share=display-1"}, CommandLineOptions{.share = true, .shareSourceID = "display-1"}},
      {{"--share="}, std::nullopt, "--share= needs a source id"},
      {{"--share", "a", "b"}, std::nullopt, "unexpected argument: b"},
      {{"--list-sources"}, CommandLineOptions{.listSources = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto parsed = parseCommandLine(c.arguments);
    // Stops at a mismatch, because the lines below read the value or the error on the strength of
    // this check.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantorel
