#ifndef KORV_GUI_LOGIC_LISTENER_H_
#define KORV_GUI_LOGIC_LISTENER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/logic/SocketLine.h"

// The 22 bytes that end every command of the client: the text and its NUL.
extern const char kSocketReply[22];

// The handshake between the listener and the window's dispatcher. The
// listener arms it before it posts a command; the dispatcher signals it at
// the end of every command it handled while a socket command runs; the
// listener waits for that signal, which is not lost when it came first.
// Process-wide (one connection is served at a time) and never destroyed, so
// no thread can find it torn down under it.
class ListenHandshake {
 public:
  static ListenHandshake& Instance();
  // Listener thread: a new command is about to be posted.
  void Arm();
  // Dispatcher (GUI thread): the posted command has been handled.
  void Signal();
  // Listener thread; blocks. true once signalled since Arm, also when
  // cancelled after that; false when cancelled before.
  bool WaitHandled();
  // A new connection is served: returns its session.
  unsigned Reset();
  // Ends every wait of the session, now and later: its listener is
  // stopping. Nothing when another session began since.
  void Cancel(unsigned session);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool handled_ = false;
  bool cancelled_ = false;
  unsigned session_ = 0;
};

// What the listener needs of its window. Called on the listener thread.
struct ListenerPorts {
  // Hands a command over: the window records the flags and the argument as
  // the socket command's (the dialogs' answer), marks a socket command as
  // running and posts the id to its GUI thread; it returns at once.
  std::function<void(const SocketLine& command)> post;
  // After the dispatcher's signal: blocks until the task the command started,
  // if any, has ended; then the window clears its socket-command state.
  std::function<void()> wait;
  // The window's status line.
  std::function<void(const char* text)> status;
  // The uid of the client on an accepted socket, -1 when unknown.
  std::function<long(int client_socket)> client_uid;
};

struct ListenerSettings {
  // The address to bind. Another than the loopback one lets other machines
  // send commands.
  std::string address = "127.0.0.1";
  // A client that takes no text for this long is dropped.
  int send_timeout_ms = 10000;
};

// The socket command listener of a window: binds a TCP port, accepts one
// client of the same user, turns each of its lines into a command for the
// window and answers each command with kSocketReply once the command and its
// task have finished. With log forwarding every printed text also goes to the
// client. A client that speaks HTTP (LooksLikeHttp) is dropped at that line.
// Several listeners may wait for clients, but one connection of the
// process is served at a time: a client accepted while another is served
// waits until that connection has ended.
//
// States: idle -> listening (bound, thread waiting for a client) -> connected
// (waiting for the other connection to end, then served) -> ended (client
// lost, 32978, the user break, or Stop) -> idle; Start may then run again.
// Start, Stop and the destructor belong to the owner's thread (never a port:
// Stop joins the listener thread); the ports run on the listener thread.
class Listener {
 public:
  explicit Listener(ListenerPorts ports, ListenerSettings settings = ListenerSettings());
  // Stops and joins.
  ~Listener();

  // Binds `port` (1 to 65535) and starts the thread. 1 when listening; 0
  // with an "ERROR: " status when the port is out of range, this listener
  // runs already, or the port cannot be bound.
  int Start(int port, int log);
  // Shuts the sockets down, ends the handshake wait and joins the thread.
  // Blocks while the window is still running a command's task.
  void Stop();

  bool listening() const { return listening_; }
  // Listening and no client accepted yet.
  bool waiting() const { return listening_ && !accepted_; }
  // The port while listening, else 0.
  int port() const { return port_; }

 private:
  void Run();
  int Accept();
  void Serve(int client);
  // 1 with a line, 0 when the connection ended.
  int ReadLine(int client, SocketLineReader* reader, std::string* line, bool* too_long);
  void CloseSockets();
  bool Stopping();
  void ShowStatus(const char* text);

  ListenerPorts ports_;
  ListenerSettings settings_;
  std::thread thread_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<int> port_{0};
  int log_ = 0;
  std::atomic<unsigned> session_{0};  // of the handshake, once served

  std::mutex socket_mutex_;  // the descriptors, against Stop's shutdown
  int listen_socket_ = -1;
  int client_socket_ = -1;
  bool stopping_ = false;
};

// The answer of the "Enter socket port and socket logging flag: " dialog,
// "port log" as in "9999 0". 1 with a port from 1 to 65535; 0 otherwise.
int ParseListenAnswer(const char* text, int* port, int* log);

// A window's "listen" command: nothing while `listener` listens; with port 0
// the port and the log flag are asked with `ask` (title, suggested text; 1
// with the answer in *answer, 0 when cancelled), and a cancelled or unusable
// answer starts nothing. Returns what Listener::Start returned, or 0.
int StartListenToCommand(Listener& listener, int port, int log,
                         const std::function<int(const char* title, const char* text, std::string* answer)>& ask);

// The listeners of the process, each with the window (`owner`) it serves, so
// that a window's close stops its own and the program's end stops them all.
// A window has at most one listener waiting for a client; while its
// listener serves a client, that client may start the next one (on another
// port, or to listen again once it leaves). Listeners that ended with their
// client are joined at the next Start or Stop. Start and Stop belong to the
// GUI thread; Stop blocks until the listeners' threads have ended.
class ListenerRegistry {
 public:
  static ListenerRegistry& Instance();
  // StartListenToCommand on `listener` for `owner`, kept while it runs.
  // 0, and nothing asked, while a listener of `owner` waits for its client.
  int Start(const void* owner, std::unique_ptr<Listener> listener, int port, int log,
            const std::function<int(const char* title, const char* text, std::string* answer)>& ask);
  // Stops and joins the listeners of `owner`; of every owner with null.
  void Stop(const void* owner);
  void StopAll() { Stop(nullptr); }
  // The listeners kept, ended ones not yet joined included.
  size_t size();

 private:
  struct Entry {
    const void* owner;
    std::unique_ptr<Listener> listener;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

#endif  // KORV_GUI_LOGIC_LISTENER_H_
