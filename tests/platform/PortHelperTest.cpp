// The privileged port helper's refusals and how the program finds it. (What it binds, in a
// network namespace of its own, is in tests/e2e/PortFallbackTest.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/desktop/PortHelper.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// The helper built beside the binary.
fs::path builtHelper() { return fs::path(VANTOREL_BIN).parent_path() / PortHelper::kName; }

// Runs the built helper with `arguments` and `reply` as its descriptor 3; returns its exit code
// and whether anything arrived on `ours`.
struct Outcome {
  // Stays -1 when the helper could not be started or was ended by a signal, so neither can pass
  // for the refusal code 2.
  int exitCode = -1;
  bool answered = false;
};
Outcome run(const std::vector<std::string>& arguments, int reply, int ours) {
  const std::string program = builtHelper().string();
  // The argument array borrows the characters of `program` and `arguments`, which both outlive the
  // spawn call. The casts are there because posix_spawn takes pointers to non-const char.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers' descriptors are close-on-exec. The copy made as descriptor 3 does not inherit
  // that flag, so it alone stays open in the helper.
  posix_spawn_file_actions_adddup2(&actions, reply, 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The helper gets an empty environment, so its result cannot depend on the variables of the test
  // run.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp) != 0) {
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  char byte;
  // The helper has already been waited for, so anything it sent is queued and a non-blocking read
  // is enough. With nothing queued recv returns -1, which counts as no answer; a negative `ours`
  // skips the read.
  outcome.answered = ours >= 0 && ::recv(ours, &byte, 1, MSG_DONTWAIT) > 0;
  return outcome;
}

TEST(PortHelperTest, RefusesEveryRequestButOnePortBelow1024AndItsReplySocket) {
  // Several entries would pass a looser parser as port 80: "65616" is 65536 + 80 and wraps to 80
  // in 16 bits, while "080", "+80" and " 80" are accepted by strtol. The twenty nines exceed 64
  // bits, and "1024" is the first port past the range.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"0"},
      {"1024"},
      {"8080"},
      {"65616"},
      {"080"},
      {"+80"},
      {"80x"},
      {" 80"},
      {""},
      {"-1"},
      {"80", "81"},
      {"99999999999999999999"},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments.empty() ? "(no argument)" : "\"" + arguments[0] + "\"");
    int ends[2];
    // The reply socket has the type the helper accepts, so a refusal here can come only from the
    // arguments.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const Outcome outcome = run(arguments, ends[1], ends[0]);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_FALSE(outcome.answered);
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

TEST(PortHelperTest, RefusesADescriptor3ThatIsNotASequencedPacketSocket) {
  int pipeEnds[2];
  // From here on the argument is a valid port, which leaves descriptor 3 as the only ground for
  // refusal. A pipe is no socket at all, and it gives nothing to recv from, hence -1 for `ours`.
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  EXPECT_EQ(run({"80"}, pipeEnds[1], -1).exitCode, 2);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  int stream[2];
  // A stream pair has the right address family and differs only in socket type.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  const Outcome outcome = run({"80"}, stream[1], stream[0]);
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_FALSE(outcome.answered);
  ::close(stream[0]);
  ::close(stream[1]);
}

TEST(PortHelperTest, AHelperThatRefusesOrIsMissingGivesAnErrorNotASocket) {
  // Port 1024 makes the real helper exit without sending a socket, which the caller sees as
  // protocol_error, distinct from the error for a program that does not exist.
  auto refused = PortHelper::bind(builtHelper(), 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::protocol_error);

  auto missing = PortHelper::bind("/nonexistent/vantorel-bind-port", 80);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(PortHelperTest, IsFoundInTheInstalledLibFolderElseBesideTheBinary) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* expected;  // relative to the folder, or nullptr for none
  };
  const Case cases[] = {
      {"installed",
       {"usr/bin/vantorel", "usr/lib/vantorel/vantorel-bind-port"},
       "usr/lib/vantorel/vantorel-bind-port"},
      {"installed wins over a file beside the binary",
       {"usr/bin/vantorel", "usr/bin/vantorel-bind-port", "usr/lib/vantorel/vantorel-bind-port"},
       "usr/lib/vantorel/vantorel-bind-port"},
      {"build tree", {"build/vantorel", "build/vantorel-bind-port"}, "build/vantorel-bind-port"},
      {"none", {"usr/bin/vantorel"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    for (const char* file : c.files) testing::writeAt(folder, file, "");
    // The first entry of `files` must be the program's own path, since the search starts from it.
    const auto found = PortHelper::locate(folder.path() / c.files[0]);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, folder.path() / c.expected);
    }
  }
  // A folder of that name is not the helper.
  testing::TempDir folder;
  testing::writeAt(folder, "bin/vantorel", "");
  // This puts a folder exactly where the installed helper would be, so a check for mere existence
  // would wrongly find it.
  fs::create_directories(folder.path() / "lib" / "vantorel" / PortHelper::kName);
  EXPECT_EQ(PortHelper::locate(folder.path() / "bin" / "vantorel"), std::nullopt);
}

}  // namespace
}  // namespace vantorel
