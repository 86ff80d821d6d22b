// A stream server with frames of known colours, for the browser tests.
//
//   frame_server [PORT]
//
// Serves the viewer page and the stream on 127.0.0.1 (PORT, default 0: any free port) and reads
// commands, one per line, on standard input:
//   frame R G B [W H]  publish a solid JPEG of that colour (default 160 x 120)
//   stop               stop the server (every connection closes)
//   start              start it again on the same port
//   quit               exit
// Every command is answered on standard output: "listening PORT", "published N", "stopped",
// or "error TEXT". Frames survive a stop: the restarted server hands the latest one to viewers.
#include <turbojpeg.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/capture/FrameBroadcaster.h"
#include "core/http/StreamServer.h"

namespace {

using namespace vantorel;

Frame solidJPEG(int red, int green, int blue, int width, int height) {
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = static_cast<std::uint8_t>(red);
    pixels[i + 1] = static_cast<std::uint8_t>(green);
    pixels[i + 2] = static_cast<std::uint8_t>(blue);
  }
  tjhandle compressor = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                             TJSAMP_444, 95, TJFLAG_ACCURATEDCT);
  Frame frame;
  if (rc == 0) frame = std::make_shared<const Bytes>(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(compressor);
  return frame;
}

std::shared_ptr<StreamServer> makeServer(std::uint16_t port,
                                         const std::shared_ptr<FrameBroadcaster>& broadcaster) {
  return std::make_shared<StreamServer>(
      port, broadcaster, std::nullopt, nullptr, "vantorel", 15.0, 256,
      [] { return StatusSnapshot{false, 0, std::nullopt, 20, "0", "0"}; });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::stoi(argv[1])) : 0;
  auto broadcaster = std::make_shared<FrameBroadcaster>();
  auto server = makeServer(port, broadcaster);

  auto start = [&] {
    auto started = server->startAndWait();
    if (!started) {
      std::cout << "error " << started.error().description() << std::endl;
      return;
    }
    port = *started;
    std::cout << "listening " << port << std::endl;
  };
  start();

  int published = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "frame") {
      int red = 0, green = 0, blue = 0, width = 160, height = 120;
      words >> red >> green >> blue;
      if (!(words >> width >> height)) {
        width = 160;
        height = 120;
      }
      Frame frame = solidJPEG(red, green, blue, width, height);
      if (!frame) {
        std::cout << "error encoding failed" << std::endl;
        continue;
      }
      broadcaster->publish(frame);
      std::cout << "published " << ++published << std::endl;
    } else if (command == "stop") {
      server->stop();
      std::cout << "stopped" << std::endl;
    } else if (command == "start") {
      server = makeServer(port, broadcaster);
      start();
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      std::cout << "error unknown command " << command << std::endl;
    }
  }
  server->stop();
  return 0;
}
