// Replays fuzz inputs without libFuzzer, as `fuzz_<target> -runs=0 <corpus>` would: every file of
// the folders (or the files) named on the command line goes once through the target's
// LLVMFuzzerTestOneInput, so a broken property traps and a sanitizer reports as in the fuzz run.
// Linked with one target's source into a plain test binary of the dev build (ctest label "fuzz").
// Exits 1 when an argument is missing or no input was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files named by `argument`: itself, or the regular files of the folder, in name order.
std::vector<fs::path> inputsOf(const fs::path& argument) {
  if (!fs::is_directory(argument)) {
    return fs::is_regular_file(argument) ? std::vector<fs::path>{argument}
                                         : std::vector<fs::path>{};
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(argument)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> inputs = inputsOf(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "no fuzz input at %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& input : inputs) {
      const std::vector<std::uint8_t> bytes = contents(input);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER-OR-FILE...\n", argv[0]);
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
