/*
 * A single thread accepts loopback connections one after another, reads each request head and
 * sends whatever answer is set at that moment. Tests change the answer under lock_, and serve()
 * copies it under the same lock. The constructor starts the thread; the destructor ends it through
 * a pipe that run() polls beside the listener.
 */
#include "tests/support/FeedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel::testing {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

FeedServer::FeedServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back. On
  // failure port_ stays 0 and no thread starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

FeedServer::~FeedServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    // Join before closing, since run() still uses these descriptors; afterwards held_ needs no
    // lock.
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : held_) ::close(fd);
}

void FeedServer::answer(std::string body, int status) {
  std::lock_guard guard(lock_);
  body_ = std::move(body);
  status_ = status;
  // Clearing these two undoes an earlier redirect() or silence().
  location_.clear();
  silent_ = false;
}

void FeedServer::redirect(std::string location) {
  std::lock_guard guard(lock_);
  body_.clear();
  status_ = 302;
  location_ = std::move(location);
  silent_ = false;
}

void FeedServer::silence() {
  std::lock_guard guard(lock_);
  silent_ = true;
}

std::string FeedServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json";
}

void FeedServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a waiting client.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) serve(client);
  }
}

void FeedServer::serve(int client) {
  // Read the request head, for at most two seconds and 16 KiB.
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    pollfd fd{client, POLLIN, 0};
    // The wait starts anew for each chunk.
    if (::poll(&fd, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  ++requests_;

  std::unique_lock guard(lock_);
  if (silent_) {
    // Left open, because closing it would tell the client that the exchange had ended.
    held_.push_back(client);
    return;
  }
  const std::string body = body_;
  const int status = status_;
  const std::string location = location_.empty() ? "" : "Location: " + location_ + "\r\n";
  // Unlocked before sending, so a slow client cannot block a test that changes the answer.
  guard.unlock();
  sendAll(client, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + location +
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(client);
}

}  // namespace vantorel::testing
