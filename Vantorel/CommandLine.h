// The command line: options in, a plain record out. Pure; no output, no exit.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/support/Result.h"

namespace vantorel {

struct CommandLineOptions {
  bool help = false;      // --help, -h: print usage and exit 0
  bool version = false;   // --version: print version and build and exit 0
  bool headless = false;  // --headless: no tray; print the menu's status lines when they change
  bool verbose = false;   // --verbose: also write debug log lines
  bool uploads = false;   // --uploads: open uploads at launch
  // --share [SOURCE-ID] (or --share=SOURCE-ID): start sharing at launch, the given source or by
  // the usual selection (the first display). The id is the next argument unless it starts with "-".
  bool share = false;
  std::optional<std::string> shareSourceID;
  bool listSources = false;  // --list-sources: print the shareable sources and exit

  bool operator==(const CommandLineOptions&) const = default;
};

// Parses the arguments after the program name. Every option may appear more than once. An unknown
// option or a stray argument fails with a one-line message ("unknown option: --x").
[[nodiscard]] Result<CommandLineOptions, std::string> parseCommandLine(
    std::span<const std::string_view> arguments);

// The usage text printed by --help and after a command-line error.
[[nodiscard]] std::string usageText();

}  // namespace vantorel
