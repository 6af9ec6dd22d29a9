#ifndef KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_
#define KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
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
// answers fails the test instead of hanging it; LastStep() then says what
// was sent last, what was awaited and why the wait ended.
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
    last_step_.clear();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout = {kReceiveSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = Loopback(port);
    sent_ = "nothing yet";
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      sent_ = "nothing yet (connected to port " + std::to_string(port) + ")";
      return true;
    }
    const int why = errno;
    last_step_ = "connecting to port " + std::to_string(port) + " failed: " + std::strerror(why);
    errno = why;
    return false;
  }

  bool SendBytes(const std::string& bytes) {
    sent_ = Quoted(bytes);
    last_step_.clear();
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) return true;
    last_step_ = "sending " + sent_ + " failed: " + std::strerror(errno);
    return false;
  }
  bool SendLine(const std::string& line) { return SendBytes(line + "\n"); }

  // Reads up to the next reply; the text before it is appended to `log` and
  // returned in *before. false when the connection ended (or timed out) first.
  bool ReadReply(std::string* before = nullptr) {
    const std::string& reply = ReplyBytes();
    last_step_.clear();
    size_t at;
    while ((at = buffer_.find(reply)) == std::string::npos) {
      if (!Receive("the reply")) return false;
    }
    log += buffer_.substr(0, at);
    if (before) *before = buffer_.substr(0, at);
    buffer_.erase(0, at + reply.size());
    return true;
  }

  // One command: the line sent and its reply read (the text before it as
  // ReadReply gives it). A failure's message names the step.
  testing::AssertionResult Command(const std::string& line, std::string* before = nullptr) {
    if (SendLine(line) && ReadReply(before)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << LastStep();
  }

  // ReadReply, giving up when no reply has come within `milliseconds`.
  bool ReadReplyWithin(int milliseconds, std::string* before = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    last_step_.clear();
    while (buffer_.find(ReplyBytes()) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd readable = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&readable, 1, int(left)) <= 0) {
        return GiveUp("the reply", "none came within " + std::to_string(milliseconds) + " ms");
      }
      if (!Receive("the reply")) return false;
    }
    return ReadReply(before);
  }

  // Reads until `text` has come (it and what came before go to `log`).
  bool ReadUntil(const std::string& text) {
    last_step_.clear();
    size_t at;
    while ((at = buffer_.find(text)) == std::string::npos) {
      if (!Receive(Quoted(text))) return false;
    }
    log += buffer_.substr(0, at + text.size());
    buffer_.erase(0, at + text.size());
    return true;
  }

  // Reads until the program closes the connection; true when it did. What
  // came is appended to `log`.
  bool ReadUntilClosed() {
    errno = 0;
    while (Receive("the program to close the connection")) {
    }
    log += buffer_;
    buffer_.clear();
    const bool closed = errno == 0 || errno == ECONNRESET;
    if (closed) last_step_.clear();
    return closed;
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

  // Where the client stopped, for a failure's message: the last bytes sent,
  // what it waited for and why it gave up ("" while nothing failed).
  const std::string& LastStep() const { return last_step_; }

  std::string log;  // forwarded text read so far, replies left out

 private:
  static constexpr int kReceiveSeconds = 60;

  // Bytes as a C string literal would show them, long ones cut.
  static std::string Quoted(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (size_t i = 0; i < bytes.size() && i < 120; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == '\n') text += "\\n";
      else if (c == '\r') text += "\\r";
      else if (c == '"' || c == '\\') text += std::string("\\") + char(c);
      else if (c < 32 || c > 126) text += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
      else text += char(c);
    }
    return text + (bytes.size() > 120 ? "\"..." : "\"");
  }
  // Notes the failed step; always false.
  bool GiveUp(const std::string& awaited, const std::string& why) {
    const int saved = errno;
    last_step_ = "sent " + sent_ + ", waited for " + awaited + ": " + why;
    const std::string unread = buffer_.size() > 200 ? buffer_.substr(buffer_.size() - 200) : buffer_;
    if (!unread.empty()) last_step_ += "; what came after the last reply ends " + Quoted(unread);
    errno = saved;
    return false;
  }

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
  // false at the end of the stream or on an error (errno 0 at the end);
  // the step is noted with `awaited`.
  bool Receive(const std::string& awaited) {
    char bytes[4096];
    ssize_t n;
    do {
      n = recv(fd_, bytes, sizeof(bytes), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      buffer_.append(bytes, size_t(n));
      return true;
    }
    if (n == 0) {
      GiveUp(awaited, "the program closed the connection");
      errno = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      GiveUp(awaited, "nothing came within " + std::to_string(kReceiveSeconds) + " s");
    } else {
      GiveUp(awaited, std::strerror(errno));
    }
    return false;
  }

  int fd_ = -1;
  std::string buffer_;
  std::string sent_ = "nothing yet";
  std::string last_step_;
};

#endif  // KORV_GUI_LOGIC_TESTS_LOOPBACKCLIENT_H_
