#include "gui/logic/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "gui/logic/SocketUtil.h"

const char kSocketReply[22] = "\n*command processed*\n";

namespace {

// The handshake and the log sink are process-wide, so one connection is
// served at a time; a listener whose client came while another is served
// holds it until that connection ends. Never destroyed, like the handshake.
class ConnectionGate {
 public:
  static ConnectionGate& Instance() {
    static ConnectionGate* gate = new ConnectionGate;
    return *gate;
  }
  // Blocks until no connection is served or `stopping` holds; true when the
  // caller's connection may be served (it then must Leave).
  bool Enter(const std::function<bool()>& stopping) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_ || stopping(); });
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    changed_.notify_all();
  }
  // A waiter's `stopping` may have changed.
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
};

}  // namespace

ListenHandshake& ListenHandshake::Instance() {
  static ListenHandshake* handshake = new ListenHandshake;  // never destroyed
  return *handshake;
}

void ListenHandshake::Arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  handled_ = false;
}

void ListenHandshake::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!armed_) return;
  handled_ = true;
  changed_.notify_all();
}

bool ListenHandshake::WaitHandled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return handled_ || cancelled_; });
  armed_ = false;
  // A command that was handled gets its reply even when the stop came right
  // after it, as when the command closed the window or ended the program.
  return handled_;
}

unsigned ListenHandshake::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = handled_ = cancelled_ = false;
  return ++session_;
}

void ListenHandshake::Cancel(unsigned session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session != session_) return;
  cancelled_ = true;
  changed_.notify_all();
}

Listener::Listener(ListenerPorts ports, ListenerSettings settings)
    : ports_(std::move(ports)), settings_(std::move(settings)) {
  if (!ports_.client_uid) ports_.client_uid = LookupClientUid;
}

Listener::~Listener() { Stop(); }

void Listener::ShowStatus(const char* text) {
  if (ports_.status) ports_.status(text);
  // The next status replaces the line at once: a failure stays in the log.
  if (strncmp(text, "ERROR: ", 7) == 0) GlobalTasks::GlobalPrintFormated("%s\r\n", text);
}

int Listener::Start(int port, int log) {
  char text[128];
  if (thread_.joinable()) {
    if (listening_) {
      ShowStatus("ERROR: This window is listening already");
      return 0;
    }
    thread_.join();  // ended with its client
  }
  if (port < 1 || port > 65535) {
    snprintf(text, sizeof(text), "ERROR: The port %d is not between 1 and 65535", port);
    ShowStatus(text);
    return 0;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1) {
    snprintf(text, sizeof(text), "ERROR: %.64s is no IPv4 address to listen on", settings_.address.c_str());
    ShowStatus(text);
    return 0;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    snprintf(text, sizeof(text), "ERROR: unable to listen to port %d", port);
    ShowStatus(text);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    listen_socket_ = fd;
    client_socket_ = -1;
    stopping_ = false;
  }
  port_ = port;
  log_ = log;
  accepted_ = false;
  listening_ = true;
  snprintf(text, sizeof(text), "Listening to port %d%s", port, log ? " with log forwarding" : "");
  ShowStatus(text);
  thread_ = std::thread(&Listener::Run, this);
  return 1;
}

void Listener::Stop() {
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    stopping_ = true;
    // Wakes accept and recv; the descriptors stay valid until the thread
    // closes them. The client's sending side stays open, so the reply of a
    // command whose task the closing window just ended still reaches it (a
    // send to a client that reads nothing gives up after the send timeout).
    if (listen_socket_ >= 0) shutdown(listen_socket_, SHUT_RDWR);
    if (client_socket_ >= 0) shutdown(client_socket_, SHUT_RD);
  }
  ConnectionGate::Instance().Wake();
  if (thread_.joinable()) {
    ListenHandshake::Instance().Cancel(session_);
    thread_.join();
  }
}

void Listener::Run() {
  const int client = Accept();
  ConnectionGate& gate = ConnectionGate::Instance();
  if (client >= 0 && gate.Enter([this] { return Stopping(); })) {
    // Stop reads the session after it set stopping_, and this thread looks
    // at stopping_ after it stored the session: one of them sees the other.
    session_ = ListenHandshake::Instance().Reset();
    if (!Stopping()) Serve(client);
    gate.Leave();
  }
  CloseSockets();
  listening_ = false;
  port_ = 0;
  ShowStatus("Client lost. No longer listening.");
}

int Listener::Accept() {
  const bool loopback_only = settings_.address.compare(0, 4, "127.") == 0;
  for (;;) {
    const int fd = accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) {
      if (!Stopping()) {
        char text[128];
        snprintf(text, sizeof(text), "ERROR: unable to listen to port %d", port_.load());
        ShowStatus(text);
      }
      return -1;
    }
    // Commands run with the user's rights: other users of this machine are
    // kept out. A client from elsewhere (unknown uid) needs an address other
    // than loopback, which the user chose.
    const long uid = ports_.client_uid(fd);
    if (uid != long(getuid()) && !(uid < 0 && !loopback_only)) {
      GlobalTasks::GlobalPrintFormated("ERROR: Refused a command client of another user (uid %ld) on port %d\r\n",
                                       uid, port_.load());
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (stopping_) {
      close(fd);
      return -1;
    }
    client_socket_ = fd;
    accepted_ = true;
    // One client per listener: later ones are refused at once instead of
    // waiting in the backlog.
    close(listen_socket_);
    listen_socket_ = -1;
    return fd;
  }
}

bool Listener::Stopping() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return stopping_;
}

int Listener::ReadLine(int client, SocketLineReader* reader, std::string* line, bool* too_long) {
  for (;;) {
    const SocketLineReader::Result result = reader->Next(line);
    if (result != SocketLineReader::kNone) {
      *too_long = result == SocketLineReader::kTooLong;
      return 1;
    }
    char bytes[1024];
    const ssize_t received = recv(client, bytes, sizeof(bytes), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return 0;
    reader->Feed(bytes, size_t(received));
  }
}

void Listener::Serve(int client) {
  timeval timeout = {settings_.send_timeout_ms / 1000, (settings_.send_timeout_ms % 1000) * 1000};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  SocketUtil sink(client);
  if (log_) GlobalTasks::SetExternalLogger(&sink);
  ListenHandshake& handshake = ListenHandshake::Instance();
  SocketLineReader reader;
  std::string line;
  bool too_long = false;
  while (ReadLine(client, &reader, &line, &too_long)) {
    if (GlobalTasks::__TerminateFlag) break;
    if (too_long) {
      GlobalTasks::GlobalPrintFormated("ERROR: Ignored a command line longer than %d bytes: no reply follows\r\n",
                                       int(SocketLineReader::kMaxLine));
      continue;
    }
    // Any web page can post to a loopback port, with command lines in the
    // body: the connection ends at its request line, before the body.
    if (LooksLikeHttp(line)) {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: The connection on port %d looked like a web request and was closed\r\n", port_.load());
      break;
    }
    GlobalTasks::GlobalPrintFormated("Received: %s\r\n", line.c_str());
    const SocketLine command = ParseSocketLine(line);
    if (command.kind == SocketLine::kIgnore) {
      // The protocol gives such a line no reply; the log says so, so a
      // client that waits for one learns why.
      GlobalTasks::GlobalPrintFormated("ERROR: \"%.64s\" names no command: ignored, no reply follows\r\n",
                                       line.c_str());
      continue;
    }
    if (command.kind == SocketLine::kClose) break;
    if (command.kind == SocketLine::kNoCommand) {
      GlobalTasks::GlobalPrintFormated("ERROR: %.160s: nothing was run\r\n", command.error.c_str());
    } else {
      handshake.Arm();
      ports_.post(command);
      if (!handshake.WaitHandled()) break;
      ports_.wait();
    }
    sink.Send(kSocketReply, sizeof(kSocketReply));
    char text[64];
    snprintf(text, sizeof(text), "Listening to port %d", port_.load());
    ShowStatus(text);
  }
  // Waits for printers still inside the sink before the socket goes.
  if (log_) GlobalTasks::SetExternalLogger(nullptr);
  if (Stopping()) {
    // The window closed (other windows may stay open): the client hears why
    // its connection ends rather than finding it closed after its next line.
    char text[256];
    snprintf(text, sizeof(text),
             "ERROR: The window listening on port %d was closed: the connection ends, and no line sent from now "
             "on is run\r\n",
             port_.load());
    sink.Send(text, strlen(text));
    GlobalTasks::GlobalPrintFormated("%s", text);
  }
  shutdown(client, SHUT_RDWR);
}

void Listener::CloseSockets() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (listen_socket_ >= 0) close(listen_socket_);
  if (client_socket_ >= 0) close(client_socket_);
  listen_socket_ = client_socket_ = -1;
}

int ParseListenAnswer(const char* text, int* port, int* log) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || value < 1 || value > 65535) return 0;
  *port = int(value);
  const char* rest = end;
  const long flag = strtol(rest, &end, 10);
  *log = end == rest ? 0 : int(flag != 0);
  return 1;
}

int StartListenToCommand(Listener& listener, int port, int log,
                         const std::function<int(const char* title, const char* text, std::string* answer)>& ask) {
  if (listener.listening()) return 0;
  if (port == 0) {
    std::string answer;
    if (!ask("Enter socket port and socket logging flag: ", "9999 0", &answer)) return 0;
    if (!ParseListenAnswer(answer.c_str(), &port, &log)) {
      GlobalTasks::GlobalPrintFormated("ERROR: The port must be a number from 1 to 65535, not %.64s\r\n",
                                       answer.c_str());
      return 0;
    }
  }
  return listener.Start(port, log);
}

ListenerRegistry& ListenerRegistry::Instance() {
  static ListenerRegistry* registry = new ListenerRegistry;  // never destroyed
  return *registry;
}

int ListenerRegistry::Start(const void* owner, std::unique_ptr<Listener> listener, int port, int log,
                            const std::function<int(const char* title, const char* text, std::string* answer)>& ask) {
  std::vector<std::unique_ptr<Listener>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < entries_.size();) {
      if (entries_[k].listener->listening()) {
        if (entries_[k].owner == owner && entries_[k].listener->waiting()) {
          GlobalTasks::GlobalPrintFormated("ERROR: This window is listening already\r\n");
          return 0;
        }
        ++k;
      } else {
        ended.push_back(std::move(entries_[k].listener));
        entries_.erase(entries_.begin() + long(k));
      }
    }
  }
  ended.clear();  // joins threads that have ended already
  // Unlocked: the question runs a nested main loop.
  if (!StartListenToCommand(*listener, port, log, ask)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{owner, std::move(listener)});
  return 1;
}

void ListenerRegistry::Stop(const void* owner) {
  std::vector<std::unique_ptr<Listener>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < entries_.size();) {
      if (owner == nullptr || entries_[k].owner == owner) {
        stopping.push_back(std::move(entries_[k].listener));
        entries_.erase(entries_.begin() + long(k));
      } else {
        ++k;
      }
    }
  }
  // Unlocked: a stop waits for the window's task and joins the thread.
  for (std::unique_ptr<Listener>& listener : stopping) listener->Stop();
}

size_t ListenerRegistry::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
