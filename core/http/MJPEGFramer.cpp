#include "core/http/MJPEGFramer.h"

#include <string>

namespace vantorel::MJPEGFramer {

Bytes part(std::span<const std::uint8_t> jpeg) {
  std::string head;
  head.reserve(80);
  head.append("--").append(boundary).append("\r\nContent-Type: image/jpeg\r\nContent-Length: ");
  head.append(std::to_string(jpeg.size())).append("\r\n\r\n");

  Bytes bytes;
  bytes.reserve(head.size() + jpeg.size() + 2);
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  bytes.push_back('\r');
  bytes.push_back('\n');
  return bytes;
}

}  // namespace vantorel::MJPEGFramer
