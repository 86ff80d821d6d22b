#include "Vantorel/VantorelApp.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Vantorel/AppModel.h"
#include "Vantorel/CommandLine.h"
#include "Vantorel/HeadlessPrinter.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"
#include "platform/linux/JournalLogSink.h"

namespace vantorel {

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// VANTOREL_LOG=stderr keeps the log on standard error even where a journal runs (tests use it).
void installLogSinks(bool verbose) {
  Logger::setVerbose(verbose);
  const char* choice = std::getenv("VANTOREL_LOG");
  const bool forceStderr = choice != nullptr && std::string_view(choice) == "stderr";
  if (!forceStderr && JournalLogSink::isAvailable()) {
    Logger::setSinks({std::make_shared<JournalLogSink>()});
  }
}

}  // namespace

int runVantorel(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCommandLine(arguments);
  if (!parsed) {
    std::fprintf(stderr, "vantorel: %s\n\n%s", parsed.error().c_str(), usageText().c_str());
    return 2;
  }
  const CommandLineOptions& options = *parsed;
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vantorel %s (build %s)\n", AppModel::appVersion().c_str(),
                AppModel::appBuild().c_str());
    return 0;
  }

  // Block the ending signals before the first thread exists, so every thread inherits the mask
  // and only sigwait below receives them. A peer closing a socket must not kill the process.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  installLogSinks(options.verbose);
  if (!options.headless) {
    std::fputs("vantorel: the tray menu is not available yet; running headless\n", stderr);
  }

  auto main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<AppModel> model;
  std::unique_ptr<HeadlessPrinter> printer;
  main->sync([&] {
    model = AppModel::create(AppModel::Environment::system(main));
    if (options.uploads) model->toggleUploads();
    printer = std::make_unique<HeadlessPrinter>(*model, printLine);
  });

  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  // Nothing is torn down in order: the coordinator and its queues live until the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace vantorel
