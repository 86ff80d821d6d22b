#include "Vantorel/VantorelApp.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include "Vantorel/AppModel.h"
#include "Vantorel/CaptureServiceChoice.h"
#include "Vantorel/CommandLine.h"
#include "Vantorel/DesktopFrontEnd.h"
#include "Vantorel/HeadlessPrinter.h"
#include "core/http/StreamServer.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"
#include "platform/linux/desktop/BundleInfo.h"
#include "platform/linux/desktop/FilePreferences.h"
#include "platform/linux/desktop/JournalLogSink.h"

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

// Ends the process at once with `code`, after flushing what was printed. Nothing is torn down in
// order: the coordinator and its queues live until the process ends.
[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

const char* kindName(CaptureSource::Kind kind) {
  switch (kind) {
    case CaptureSource::Kind::display:
      return "display";
    case CaptureSource::Kind::window:
      return "window";
    case CaptureSource::Kind::app:
      return "app";
  }
  return "";
}

// --list-sources: one line per source, "<id>\t<kind>\t<title>", in menu order.
[[noreturn]] void listSourcesAndExit() {
  auto engine = CaptureEngine::create(std::make_shared<FrameBroadcaster>(),
                                      makeCaptureService(std::make_shared<FilePreferences>()));
  std::promise<Result<std::vector<CaptureSource>, CaptureError>> answer;
  engine->listSources(BundleInfo::identifier(),
                      [&answer](auto result) { answer.set_value(std::move(result)); });
  const auto listed = answer.get_future().get();
  if (!listed) {
    std::fprintf(stderr, "vantorel: %s\n", listed.error().description().c_str());
    endProcess(1);
  }
  for (const CaptureSource& source : *listed) {
    std::printf("%s\t%s\t%s\n", source.id.c_str(), kindName(source.kind), source.title.c_str());
  }
  endProcess(0);
}

// Stops the capture (waiting at most four seconds) before the process ends: a desktop portal
// whose dialog is open must see it answered before its client goes (GNOME's portal crashes
// otherwise). Everything else is left to the end of the process.
// Streams end with their closing delimiter, so players see the end of the stream rather than a
// broken connection; a viewer that does not take it within a second is not waited for.
void endStreamsBeforeExit(SerialQueue& main, AppModel& model) {
  std::shared_ptr<StreamServer> server;
  main.sync([&] { server = model.server(); });
  if (server) server->endStreams(1.0);
}

void stopCaptureBeforeExit(CaptureEngine& capture) {
  auto stopped = std::make_shared<std::promise<void>>();
  capture.stop([stopped] { stopped->set_value(); });
  stopped->get_future().wait_for(std::chrono::seconds(4));
}

// --share: once the sources are listed, selects the requested one (or keeps the usual selection)
// and starts sharing. An id that is not listed ends the program.
void shareAtLaunch(const std::shared_ptr<AppModel>& model, std::optional<std::string> sourceID) {
  model->refreshSources([model, sourceID] {
    if (sourceID) {
      const auto& sources = model->sources();
      const bool listed = std::any_of(sources.begin(), sources.end(),
                                      [&](const CaptureSource& s) { return s.id == *sourceID; });
      if (!listed) {
        std::fprintf(stderr, "vantorel: no source with id %s (see --list-sources)\n",
                     sourceID->c_str());
        endProcess(1);
      }
      model->setSelectedID(sourceID);
    }
    model->startSharing();
  });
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
  if (options.listSources) listSourcesAndExit();
  std::unique_ptr<DesktopFrontEnd> desktop;
  if (!options.headless) {
    auto opened = DesktopFrontEnd::open();
    if (opened) {
      desktop = std::move(*opened);
      // A second start shows the running instance's window instead of a second server.
      if (desktop->anotherInstanceRuns()) {
        std::fputs("vantorel: already running; showing its window\n", stderr);
        endProcess(0);
      }
    } else {
      std::fprintf(stderr, "vantorel: %s; running headless\n", opened.error().c_str());
    }
  }

  auto main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<AppModel> model;
  std::unique_ptr<HeadlessPrinter> printer;
  main->sync([&] {
    AppModel::Environment environment = AppModel::Environment::system(main);
    if (desktop) {
      environment.shell = desktop->shell();
      environment.updatePresenter = desktop->updatePresenter();
    }
    // VANTOREL_TICK_INTERVAL (seconds) shortens the once-a-second tick; only tests use it.
    if (const char* interval = std::getenv("VANTOREL_TICK_INTERVAL")) {
      const double seconds = std::strtod(interval, nullptr);
      if (seconds > 0) environment.tickInterval = seconds;
    }
    model = AppModel::create(std::move(environment));
    if (options.uploads) model->toggleUploads();
    if (desktop) {
      // "Quit Vantorel" ends the process like SIGTERM does, through the sigwait below.
      desktop->present(*model, main, [] { kill(getpid(), SIGTERM); });
    } else {
      printer = std::make_unique<HeadlessPrinter>(*model, printLine);
    }
    if (options.share) shareAtLaunch(model, options.shareSourceID);
  });

  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  endStreamsBeforeExit(*main, *model);
  stopCaptureBeforeExit(*model->capture());
  endProcess(0);
}

}  // namespace vantorel
