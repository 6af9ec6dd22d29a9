/*
 * Sends replies on a client's command socket and finds which local user owns the other end of a
 * TCP connection. Send serializes writers with send_mutex_. After any failed write, Send marks the
 * connection broken, so every later call returns 0 without sending. LookupClientUid reads
 * /proc/net/tcp and hands the text to FindTcpSocketUid.
 */
#include "gui/logic/SocketUtil.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

void SocketUtil::Call(const char* text) { Send(text, strlen(text)); }

int SocketUtil::Send(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  const char* bytes = static_cast<const char*>(data);
  while (!broken_ && size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    // Partial writes loop until all bytes are out.
    const ssize_t sent = send(client_socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // Half a text is garbage to the client: end the connection instead.
      broken_ = true;
      shutdown(client_socket, SHUT_RDWR);
      break;
    }
    bytes += sent;
    size -= size_t(sent);
  }
  return broken_ ? 0 : 1;
}

namespace {

// "0100007F:1F90": the address as the kernel's raw 32-bit value, the port in host order.
bool ParseEndpoint(const std::string& word, unsigned long* address, unsigned long* port) {
  const size_t colon = word.find(':');
  // Only an 8-digit address, a colon and a 4-digit port pass, which is the form of the IPv4
  // table's entries.
  if (colon != 8 || word.size() != 13) return false;
  const std::string address_hex = word.substr(0, 8), port_hex = word.substr(9);
  char* end = nullptr;
  *address = strtoul(address_hex.c_str(), &end, 16);
  if (*end) return false;
  *port = strtoul(port_hex.c_str(), &end, 16);
  return *end == 0;
}

}  // namespace

long FindTcpSocketUid(const std::string& table, const sockaddr_in& local, const sockaddr_in& remote) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string slot, local_word, remote_word, state, queues, timer, retransmits;
    long uid = -1;
    // The uid is the eighth field of a row; rows that cannot be read that far are skipped.
    if (!(words >> slot >> local_word >> remote_word >> state >> queues >> timer >> retransmits >> uid)) continue;
    unsigned long la, lp, ra, rp;
    if (!ParseEndpoint(local_word, &la, &lp) || !ParseEndpoint(remote_word, &ra, &rp)) continue;
    // The address is compared as the raw s_addr, which matches the kernel's printed value on the
    // same host, while the port is converted to host order first.
    if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
        rp == ntohs(remote.sin_port)) {
      return uid;
    }
  }
  return -1;
}

long LookupClientUid(int client_socket) {
  sockaddr_in ours = {}, peer = {};
  socklen_t size = sizeof(ours);
  if (getsockname(client_socket, reinterpret_cast<sockaddr*>(&ours), &size) != 0 || ours.sin_family != AF_INET) return -1;
  size = sizeof(peer);
  if (getpeername(client_socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  // peer and ours are passed swapped, so the row matched is the one whose local end is the
  // client's socket, and that row's uid is returned. When the client's socket is not in this
  // host's table, -1 comes back.
  return FindTcpSocketUid(table.str(), peer, ours);
}
