#ifndef KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_
#define KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

// A command client for tests: connects to 127.0.0.1, sends lines, reads the
// 22-byte reply that ends each command and keeps the forwarded log text that
// came before it. Reads give up after a minute, so a listener that never
// answers fails the test instead of hanging it.
class LoopbackClient {
 public:
  ~LoopbackClient() { Close(); }

  // A port that was free a moment ago: bound as port 0, read, released.
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
  }

  bool Connect(int port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout = {60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = Loopback(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  bool SendBytes(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool SendLine(const std::string& line) { return SendBytes(line + "\n"); }

  // Reads up to the next reply; the text before it is appended to `log` and
  // returned in *before. false when the connection ended (or timed out) first.
  bool ReadReply(std::string* before = nullptr) {
    const std::string& reply = ReplyBytes();
    size_t at;
    while ((at = buffer_.find(reply)) == std::string::npos) {
      if (!Receive()) return false;
    }
    log += buffer_.substr(0, at);
    if (before) *before = buffer_.substr(0, at);
    buffer_.erase(0, at + reply.size());
    return true;
  }

  // ReadReply, giving up when no reply has come within `milliseconds`.
  bool ReadReplyWithin(int milliseconds, std::string* before = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (buffer_.find(ReplyBytes()) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd readable = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&readable, 1, int(left)) <= 0 || !Receive()) return false;
    }
    return ReadReply(before);
  }

  // Reads until `text` has come (it and what came before go to `log`).
  bool ReadUntil(const std::string& text) {
    size_t at;
    while ((at = buffer_.find(text)) == std::string::npos) {
      if (!Receive()) return false;
    }
    log += buffer_.substr(0, at + text.size());
    buffer_.erase(0, at + text.size());
    return true;
  }

  // Reads until the program closes the connection; true when it did. What
  // came is appended to `log`.
  bool ReadUntilClosed() {
    errno = 0;
    while (Receive()) {
    }
    log += buffer_;
    buffer_.clear();
    return errno == 0 || errno == ECONNRESET;
  }

  // Without waiting: true when the program has closed the connection. What
  // came before is appended to `log`.
  bool PeerClosed() {
    char bytes[4096];
    for (;;) {
      const ssize_t n = recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT);
      if (n > 0) {
        log.append(bytes, size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n == 0 || errno == ECONNRESET;
      }
    }
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string log;  // forwarded text read so far, replies left out

 private:
  static const std::string& ReplyBytes() {
    static const std::string reply("\n*command processed*\n", 22);
    return reply;
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  // false at the end of the stream or on an error.
  bool Receive() {
    char bytes[4096];
    ssize_t n;
    do {
      n = recv(fd_, bytes, sizeof(bytes), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(bytes, size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

#endif  // KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_
