/*
 * Turns the integer from openWildcardListener into a Result: a negative value is a negated system
 * error number, anything else the listening descriptor.
 */
#include "core/http/ListenSocket.h"

#include "core/http/WildcardListener.h"

namespace vantorel::ListenSocket {

Result<FileDescriptor, std::error_code> open(std::uint16_t port) {
  const int fd = openWildcardListener(port);
  if (fd < 0) return failure(std::error_code(-fd, std::system_category()));
  return FileDescriptor(fd);
}

}  // namespace vantorel::ListenSocket
