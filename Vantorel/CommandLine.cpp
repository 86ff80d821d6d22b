/*
 * Walks the arguments once from left to right, fills a plain options record and gives up at the
 * first argument it can't accept, so a caller gets either the complete record or one message.
 * Flags are only ever switched on, which makes repeating one harmless. The help text is a separate
 * hand-written literal: a new option needs both a branch in the parser and a line there.
 */
#include "Vantorel/CommandLine.h"

namespace vantorel {

Result<CommandLineOptions, std::string> parseCommandLine(
    std::span<const std::string_view> arguments) {
  CommandLineOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--verbose") {
      options.verbose = true;
    } else if (argument == "--uploads") {
      options.uploads = true;
    } else if (argument == "--share") {
      options.share = true;
      // The id is optional, so the next argument is taken only if it exists and doesn't look like
      // an option: "--share --uploads" leaves the id unset and reads --uploads on the next round.
      // The ++i skips the id, which would otherwise fail as an unexpected argument.
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) {
        options.shareSourceID = std::string(arguments[++i]);
      }
    } else if (argument.starts_with("--share=")) {
      options.share = true;
      // "--share=" has 8 characters, so "--share=abc" gives "abc". Unlike the two-argument form,
      // this one also accepts an id that starts with "-".
      const std::string_view id = argument.substr(8);
      if (id.empty()) return failure(std::string("--share= needs a source id"));
      options.shareSourceID = std::string(id);
    } else if (argument == "--list-sources") {
      options.listSources = true;
    } else if (argument.starts_with("-")) {
      return failure("unknown option: " + std::string(argument));
    } else {
      return failure("unexpected argument: " + std::string(argument));
    }
  }
  return options;
}

std::string usageText() {
  return "usage: vantorel [options]\n"
         "\n"
         "Shares a display, window or application's windows as an MJPEG stream on the local\n"
         "network and receives participants' photo uploads.\n"
         "\n"
         "options:\n"
         "  --help        print this text and exit\n"
         "  --version     print the version and build and exit\n"
         "  --headless    no tray: print the menu's status lines when they change\n"
         "  --verbose     also write debug log lines\n"
         "  --uploads     open uploads at launch\n"
         "  --share [SOURCE-ID]\n"
         "                start sharing at launch: the given source, else the first display\n"
         "  --list-sources\n"
         "                print the shareable sources (id, kind, title) and exit\n"
         "\n"
         "Settings: $XDG_CONFIG_HOME/Vantorel/config.json (default "
         "~/.config/Vantorel/config.json).\n"
         "SIGINT or SIGTERM ends the program.\n";
}

}  // namespace vantorel
