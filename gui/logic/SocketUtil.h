#ifndef KORV_GUI_LOGIC_SOCKETUTIL_H_
#define KORV_GUI_LOGIC_SOCKETUTIL_H_

#include <netinet/in.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "foundation/GlobalTasks.h"

// The log sink of one listener connection: every text the log prints goes
// to the client as it is. It does not own the socket; the listener closes it
// only after removing this sink (GlobalTasks::SetExternalLogger waits for
// calls in flight). Any thread may call; sends are serialised, so a text
// never interleaves with another text or with a reply.
class SocketUtil : public Functor1<const char*> {
 public:
  explicit SocketUtil(int client) : client_socket(client) {}
  // Sends the text without its NUL. Never raises SIGPIPE. A send that fails
  // (the client went away, or took nothing for the socket's send timeout)
  // shuts the connection down, so the listener sees the client lost and no
  // later text is sent.
  void Call(const char* text) override;
  // Sends `size` bytes the same way; 1 when all of them went out.
  int Send(const void* data, size_t size);

  const int client_socket;

 private:
  std::mutex send_mutex_;
  bool broken_ = false;
};

// The uid that owns the TCP socket with the local end `local` and the remote
// end `remote`, from the text of /proc/net/tcp; -1 when no line holds it.
long FindTcpSocketUid(const std::string& table, const sockaddr_in& local, const sockaddr_in& remote);

// The uid of the program at the other end of an accepted loopback connection,
// read from /proc/net/tcp: its socket has our peer's address as its local
// end. -1 when the peer is not on this machine or cannot be found.
long LookupClientUid(int client_socket);

#endif  // KORV_GUI_LOGIC_SOCKETUTIL_H_
