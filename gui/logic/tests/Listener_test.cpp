#include "gui/logic/Listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "gui/logic/SocketUtil.h"
#include "gui/logic/tests/LoopbackClient.h"

namespace {

const unsigned kTaskId = 33041;  // the fake window runs a task for it

// The log view of a GUI run, so that the sink also feeds the external sink.
// Keeps what the log printed, for the lines a test expects there.
class QuietView : public LogViewHook {
 public:
  void Append(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
  }
  // What was printed since the last call.
  std::string TakeText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    text.swap(text_);
    return text;
  }
  int TrimFront(int) override { return 0; }
  void Clear() override {}
  void Destroy() override {}

 private:
  std::mutex mutex_;
  std::string text_;
};

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Stands for the window: each posted command is handled on a thread of its
// own (the GUI thread's part) that signals the handshake; kTaskId also
// starts a task that prints a begin line, `task_lines` lines and its closing
// block. Commands that do not signal model a window that never answers.
class FakeWindow {
 public:
  ~FakeWindow() { Join(); }

  ListenerPorts Ports() {
    ListenerPorts ports;
    ports.post = [this](const SocketLine& command) { Post(command); };
    ports.wait = [this] { Join(); };
    ports.status = [this](const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses.push_back(text);
    };
    return ports;
  }
  std::vector<SocketLine> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::string LastStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses.empty() ? "" : statuses.back();
  }

  int task_lines = 3;
  Gate* task_gate = nullptr;  // the task waits here before printing
  bool answer = true;
  std::vector<std::string> statuses;

 private:
  void Post(const SocketLine& command) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    if (!answer) return;
    dispatcher_ = std::thread([this, command] {
      if (command.id == kTaskId) task_ = std::thread([this] { Task(); });
      ListenHandshake::Instance().Signal();
    });
  }
  void Task() {
    GlobalTasks::GlobalNewTask("Fake reconstruction");
    if (task_gate) task_gate->Pass();
    for (int i = 0; i < task_lines; ++i) GlobalTasks::GlobalPrintFormated("task line %d\r\n", i);
    GlobalTasks::GlobalEndTask();
  }
  void Join() {
    if (dispatcher_.joinable()) dispatcher_.join();
    if (task_.joinable()) task_.join();
  }

  std::mutex mutex_;
  std::vector<SocketLine> commands_;
  std::thread dispatcher_, task_;
};

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override { GlobalTasks::__LogView = &view_; }
  void TearDown() override {
    GlobalTasks::__LogView = nullptr;
    GlobalTasks::__TerminateFlag = 0;
  }
  QuietView view_;
};

// The listening sockets of /proc/net/tcp on `port`, as "address:port" in its hex.
std::vector<std::string> ListeningEntries(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line, slot, local, remote, state;
  std::vector<std::string> found;
  char suffix[8];
  snprintf(suffix, sizeof(suffix), ":%04X", port);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (words >> slot >> local >> remote >> state && state == "0A" && local.size() == 13 &&
        local.compare(8, 5, suffix) == 0) {
      found.push_back(local);
    }
  }
  return found;
}

// Starts the listener on a free port and connects the client to it; the
// port, or 0 when either failed.
int ListenAndConnect(Listener& listener, int log, LoopbackClient& client) {
  const int port = LoopbackClient::FreePort();
  return listener.Start(port, log) == 1 && client.Connect(port) ? port : 0;
}

TEST_F(ListenerTest, RunsCommandsAndRepliesAfterTheTasksClosingLineWasForwarded) {
  FakeWindow window;
  Listener listener(window.Ports());
  const int port = LoopbackClient::FreePort();
  ASSERT_EQ(listener.Start(port, 1), 1);
  EXPECT_EQ(window.LastStatus(), "Listening to port " + std::to_string(port) + " with log forwarding");
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port)) << client.LastStep();

  ASSERT_TRUE(client.SendLine("  33045cs /a b  c\r")) << client.LastStep();
  std::string before;
  ASSERT_TRUE(client.ReadReply(&before)) << client.LastStep();
  EXPECT_NE(before.find("Received:   33045cs /a b  c\r\n"), std::string::npos) << before;
  ASSERT_TRUE(client.SendLine(std::to_string(kTaskId))) << client.LastStep();
  ASSERT_TRUE(client.ReadReply(&before)) << client.LastStep();
  EXPECT_NE(before.find("task line 2\r\n"), std::string::npos) << before;
  EXPECT_NE(before.find("Fake reconstruction, finished\r\n"), std::string::npos) << before;
  EXPECT_EQ(window.LastStatus(), "Listening to port " + std::to_string(port));

  const std::vector<SocketLine> commands = window.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].id, 33045u);
  EXPECT_TRUE(commands[0].ctrl);
  EXPECT_TRUE(commands[0].shift);
  EXPECT_EQ(commands[0].argument, "/a b c");
  EXPECT_EQ(commands[1].id, kTaskId);
}

TEST_F(ListenerTest, IgnoredAndOverlongLinesGetNoReplyAndRunNothing) {
  FakeWindow window;
  Listener listener(window.Ports());
  LoopbackClient client;
  const int port = ListenAndConnect(listener, 1, client);
  ASSERT_NE(port, 0);
  // Cut into 1023-byte pieces, this line's tail would run "33047".
  const std::string overlong = "33045 /" + std::string(1016, 'p') + "33047 " + std::string(471, 'y');
  for (const std::string line : {"", "   ", "abc", "0", "33492", overlong.c_str()}) {
    ASSERT_TRUE(client.SendLine(line)) << client.LastStep();
  }
  ASSERT_TRUE(client.SendBytes(std::string("104\0x\n", 6))) << client.LastStep();
  std::string before;
  ASSERT_TRUE(client.ReadReply(&before));  // the first reply is 104's
  EXPECT_NE(before.find("ERROR: Ignored a command line longer than 1023 bytes: no reply follows\r\n"),
            std::string::npos)
      << before;
  EXPECT_EQ(before.find("33047"), std::string::npos) << before;
  const std::vector<SocketLine> commands = window.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, 104u);
  EXPECT_EQ(commands[0].argument, "x");
}

// Every line is answered as the protocol says, and a line that runs
// nothing says why in the log: ignored lines get no reply, numbers that can
// be no id and unknown flag letters get one.
TEST_F(ListenerTest, LinesThatRunNothingSayWhy) {
  FakeWindow window;
  Listener listener(window.Ports());
  LoopbackClient client;
  const int port = ListenAndConnect(listener, 1, client);
  ASSERT_NE(port, 0);
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"-5", "ERROR: -5 is no command id: nothing was run"},
      {"99999999999999", "ERROR: 99999999999999 is no command id: nothing was run"},
      {"33045zz m.nvm", "ERROR: 33045zz: the flags after the id are c (CTRL) and s (SHIFT), not zz: nothing was run"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.SendLine("abc")) << client.LastStep();
    ASSERT_TRUE(client.SendLine("")) << client.LastStep();
    std::string before;
    ASSERT_TRUE(client.Command(c.line, &before)) << c.line << ": " << client.LastStep();
    EXPECT_NE(before.find(c.error), std::string::npos) << before;
    EXPECT_NE(before.find("ERROR: \"abc\" names no command: ignored, no reply follows"), std::string::npos) << before;
    EXPECT_NE(before.find("ERROR: \"\" names no command"), std::string::npos) << before;
  }
  EXPECT_TRUE(window.Commands().empty());
}

TEST_F(ListenerTest, ConnectionEndsWithCloseLineOrUserBreakAndAListenerCanStartAgain) {
  for (const bool user_break : {false, true}) {
    FakeWindow window;
    Listener listener(window.Ports());
    LoopbackClient client;
    const int port = ListenAndConnect(listener, 0, client);
    ASSERT_NE(port, 0);
    if (user_break) GlobalTasks::__TerminateFlag = 1;
    ASSERT_TRUE(client.SendLine(user_break ? "104" : "32978")) << client.LastStep();
    EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
    EXPECT_EQ(client.log.find("*command processed*"), std::string::npos);
    EXPECT_TRUE(window.Commands().empty());
    listener.Stop();
    GlobalTasks::__TerminateFlag = 0;
    EXPECT_FALSE(listener.listening());
    EXPECT_EQ(listener.port(), 0);
    EXPECT_EQ(window.LastStatus(), "Client lost. No longer listening.");
    EXPECT_TRUE(ListeningEntries(port).empty());
    // The same window may listen again.
    ASSERT_EQ(listener.Start(port, 0), 1);
    ASSERT_TRUE(client.Connect(port)) << client.LastStep();
    ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
    EXPECT_TRUE(client.ReadReply()) << client.LastStep();
  }
}

// The socket is the user's hands: outside programs and console words that
// name files reach the window as from its menus and console.
TEST_F(ListenerTest, LinesThatRunProgramsOrNameFilesReachTheWindow) {
  const std::vector<std::string> lines = {
      "33536 my_nvm_process_tool %s.nvm", "32979 clog /home/u/k.log", "32979 cd /tmp", "32979 movn 5",
      "32979 locate", "32979 log", "32979 set", "32979 am save /tmp/views.txt", "32979 am load ../v.txt"};
  FakeWindow window;
  Listener listener(window.Ports());
  LoopbackClient client;
  ASSERT_NE(ListenAndConnect(listener, 1, client), 0);
  for (const std::string& line : lines) {
    std::string before;
    ASSERT_TRUE(client.Command(line, &before));
    EXPECT_EQ(before.find("ERROR: "), std::string::npos) << line << before;
  }
  const std::vector<SocketLine> commands = window.Commands();
  ASSERT_EQ(commands.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const SocketLine expected = ParseSocketLine(lines[i]);
    EXPECT_EQ(commands[i].id, expected.id) << lines[i];
    EXPECT_EQ(commands[i].argument, expected.argument) << lines[i];
  }
}

// A browser posts to any loopback port. The connection ends at its first
// HTTP line with an error, and nothing after that line runs; a client's
// commands before it have run.
TEST_F(ListenerTest, AWebRequestEndsTheConnectionAndRunsNothing) {
  const std::string body = "33044 /home/user/somefile\r\n32979 vmin 3\r\n";
  const std::string headers = "Host: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    std::string bytes;
    size_t ran;  // commands that reach the window
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\n" + headers + body, 0},
      {"GET /?x=33044 HTTP/1.0\r\n\r\n" + body, 0},
      // A request line too long to read: its Host header still gives it away.
      {"POST /" + std::string(1100, 'a') + " HTTP/1.1\r\n" + headers + body, 0},
      {"104\nPOST / HTTP/1.1\r\n" + headers + body, 1},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    Listener listener(window.Ports());
    LoopbackClient client;
    ASSERT_NE(ListenAndConnect(listener, 1, client), 0);
    ASSERT_TRUE(client.SendBytes(c.bytes)) << client.LastStep();
    EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
    EXPECT_NE(client.log.find("ERROR: The connection on port"), std::string::npos) << client.log;
    EXPECT_NE(client.log.find("looked like a web request"), std::string::npos) << client.log;
    EXPECT_EQ(client.log.find("Received: 33044"), std::string::npos) << client.log;
    EXPECT_EQ(window.Commands().size(), c.ran) << c.bytes.substr(0, 40);
    listener.Stop();
    EXPECT_FALSE(listener.listening());
    EXPECT_EQ(window.LastStatus(), "Client lost. No longer listening.");
  }
}

TEST_F(ListenerTest, BindsLoopbackOnlyAndValidPortsOnly) {
  FakeWindow window;
  Listener listener(window.Ports());
  const int port = LoopbackClient::FreePort();
  // The status line is replaced by the next text: the log keeps the failure.
  view_.TakeText();
  for (const int bad : {0, -5, 65536, 70000, 99999}) {
    EXPECT_EQ(listener.Start(bad, 0), 0) << bad;
    const std::string said = "ERROR: The port " + std::to_string(bad) + " is not between 1 and 65535";
    EXPECT_EQ(window.LastStatus(), said);
    EXPECT_EQ(view_.TakeText(), said + "\r\n");
    EXPECT_FALSE(listener.listening());
  }
  ASSERT_EQ(listener.Start(port, 0), 1);
  char loopback[16];
  snprintf(loopback, sizeof(loopback), "0100007F:%04X", port);
  EXPECT_EQ(ListeningEntries(port), std::vector<std::string>{loopback});

  EXPECT_EQ(listener.Start(port, 0), 0);  // a listening window is not restarted

  // The first listener still serves; a second client is turned away.
  LoopbackClient client, intruder;
  ASSERT_TRUE(client.Connect(port)) << client.LastStep();
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  ASSERT_TRUE(client.ReadReply()) << client.LastStep();
  EXPECT_TRUE(!intruder.Connect(port) || intruder.ReadUntilClosed()) << intruder.LastStep();
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  ASSERT_TRUE(client.ReadReply()) << client.LastStep();
  EXPECT_EQ(window.Commands().size(), 2u);

  // A port in use by another socket.
  listener.Stop();
  LoopbackClient holder;
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t size = sizeof(address);
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);
  view_.TakeText();
  EXPECT_EQ(listener.Start(ntohs(address.sin_port), 0), 0);
  const std::string said = "ERROR: unable to listen to port " + std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(window.LastStatus(), said);
  EXPECT_EQ(view_.TakeText(), said + "\r\n");
  close(busy);
  // The failed start left the listener free to start.
  EXPECT_EQ(listener.Start(LoopbackClient::FreePort(), 0), 1);
}

// The handshake and the log sink serve one connection at a time: the client
// of a second listener waits until the first connection has ended, and a
// listener stopped while its client waits drops that client.
TEST_F(ListenerTest, ClientsOfFurtherListenersWaitUntilTheServedConnectionEnds) {
  FakeWindow window, second_window, third_window;
  Listener first(window.Ports()), second(second_window.Ports()), third(third_window.Ports());
  LoopbackClient client, next, last;
  ASSERT_NE(ListenAndConnect(first, 0, client), 0);
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  ASSERT_TRUE(client.ReadReply()) << client.LastStep();
  ASSERT_NE(ListenAndConnect(second, 0, next), 0);
  ASSERT_NE(ListenAndConnect(third, 0, last), 0);
  ASSERT_TRUE(next.SendLine("104")) << next.LastStep();
  ASSERT_TRUE(last.SendLine("104")) << last.LastStep();
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  ASSERT_TRUE(client.ReadReply()) << client.LastStep();
  EXPECT_TRUE(second_window.Commands().empty());
  EXPECT_TRUE(third_window.Commands().empty());

  third.Stop();
  EXPECT_TRUE(last.ReadUntilClosed()) << last.LastStep();
  ASSERT_TRUE(client.SendLine("32978")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  ASSERT_TRUE(next.ReadReply()) << next.LastStep();
  EXPECT_EQ(window.Commands().size(), 2u);
  EXPECT_EQ(second_window.Commands().size(), 1u);
  EXPECT_TRUE(third_window.Commands().empty());
}

// A window keeps one listener waiting for a client; its served client may
// start the next. Stopping a window's listeners leaves the others.
TEST_F(ListenerTest, RegistryStartsAndStopsListenersByWindow) {
  FakeWindow a, b;
  ListenerRegistry registry;
  auto ask = [](const char*, const char*, std::string*) {
    ADD_FAILURE() << "a port was given";
    return 0;
  };
  auto make = [](FakeWindow& window) { return std::unique_ptr<Listener>(new Listener(window.Ports())); };
  const int port_a = LoopbackClient::FreePort();
  const int port_b = LoopbackClient::FreePort();
  ASSERT_EQ(registry.Start(&a, make(a), port_a, 0, ask), 1);
  EXPECT_EQ(registry.Start(&a, make(a), LoopbackClient::FreePort(), 0, ask), 0);
  ASSERT_EQ(registry.Start(&b, make(b), port_b, 0, ask), 1);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_a)) << client.LastStep();
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  ASSERT_TRUE(client.ReadReply()) << client.LastStep();
  const int next_a = LoopbackClient::FreePort();
  ASSERT_EQ(registry.Start(&a, make(a), next_a, 0, ask), 1);
  EXPECT_EQ(registry.size(), 3u);

  registry.Stop(&a);
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
  EXPECT_TRUE(ListeningEntries(next_a).empty());
  EXPECT_EQ(ListeningEntries(port_b).size(), 1u);
  EXPECT_EQ(registry.size(), 1u);
  registry.StopAll();
  EXPECT_TRUE(ListeningEntries(port_b).empty());
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ListenerTest, ClientOfAnotherUserIsRefusedAndTheListenerWaitsOn) {
  FakeWindow window;
  ListenerPorts ports = window.Ports();
  int calls = 0;
  ports.client_uid = [&calls](int socket) { return ++calls == 1 ? long(getuid()) + 1 : LookupClientUid(socket); };
  Listener listener(ports);
  const int port = LoopbackClient::FreePort();
  ASSERT_EQ(listener.Start(port, 0), 1);
  LoopbackClient stranger;
  ASSERT_TRUE(stranger.Connect(port)) << stranger.LastStep();
  ASSERT_TRUE(stranger.SendLine("104")) << stranger.LastStep();
  EXPECT_TRUE(stranger.ReadUntilClosed()) << stranger.LastStep();
  EXPECT_EQ(stranger.log, "");
  // The user's own client, checked through /proc/net/tcp, is served.
  LoopbackClient own;
  ASSERT_TRUE(own.Connect(port)) << own.LastStep();
  ASSERT_TRUE(own.SendLine("104")) << own.LastStep();
  EXPECT_TRUE(own.ReadReply()) << own.LastStep();
  EXPECT_EQ(window.Commands().size(), 1u);
}

// The uid found in /proc/net/tcp, with a client process of another user.
TEST_F(ListenerTest, ClientProcessOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  FakeWindow window;
  Listener listener(window.Ports());
  const int port = LoopbackClient::FreePort();
  ASSERT_EQ(listener.Start(port, 0), 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 0: closed without a reply; 1: served; 2 or 3: could not try.
    if (setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(2);
    if (send(fd, "104\n", 4, MSG_NOSIGNAL) != 4) _exit(2);
    char bytes[64];
    const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(window.Commands().empty());
  LoopbackClient own;
  ASSERT_TRUE(own.Connect(port)) << own.LastStep();
  ASSERT_TRUE(own.SendLine("104")) << own.LastStep();
  EXPECT_TRUE(own.ReadReply()) << own.LastStep();
}

TEST_F(ListenerTest, ClientDroppingWhileItsLogIsForwardedEndsOnlyTheConnection) {
  FakeWindow window;
  Gate gate;
  window.task_gate = &gate;
  window.task_lines = 3000;
  Listener listener(window.Ports());
  const int port = LoopbackClient::FreePort();
  ASSERT_EQ(listener.Start(port, 1), 1);
  {
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port)) << client.LastStep();
    ASSERT_TRUE(client.SendLine(std::to_string(kTaskId))) << client.LastStep();
    // Everything sent so far is read, so the client's close is orderly: the
    // next text still goes out, and the one after meets a closed socket.
    ASSERT_TRUE(client.ReadUntil("Fake reconstruction, begin...\r\n")) << client.LastStep();
  }
  gate.Open();  // the task prints into a connection the client has left
  listener.Stop();
  EXPECT_EQ(window.LastStatus(), "Client lost. No longer listening.");
  GlobalTasks::GlobalPrintSTR("after the client left\r\n");
}

TEST_F(ListenerTest, StopEndsAListenerWaitingForAClientOrForTheWindow) {
  FakeWindow window;
  Listener listener(window.Ports());
  ASSERT_EQ(listener.Start(LoopbackClient::FreePort(), 0), 1);
  listener.Stop();
  EXPECT_FALSE(listener.listening());

  window.answer = false;  // the window never handles the command
  LoopbackClient client;
  const int port = ListenAndConnect(listener, 0, client);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.SendLine("104")) << client.LastStep();
  while (window.Commands().empty()) std::this_thread::yield();
  listener.Stop();
  EXPECT_FALSE(listener.listening());
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
}

TEST_F(ListenerTest, ListenCommandAsksForAPortOnlyWhenGivenNone) {
  FakeWindow window;
  Listener listener(window.Ports());
  const int port = LoopbackClient::FreePort();
  std::string reply;  // the dialog's answer; empty: cancelled
  int asked = 0;
  auto ask = [&](const char* title, const char* text, std::string* answer) {
    ++asked;
    EXPECT_STREQ(title, "Enter socket port and socket logging flag: ");
    EXPECT_STREQ(text, "9999 0");
    *answer = reply;
    return reply.empty() ? 0 : 1;
  };
  EXPECT_EQ(StartListenToCommand(listener, 0, 0, ask), 0);  // cancelled
  reply = "0 1";
  view_.TakeText();
  EXPECT_EQ(StartListenToCommand(listener, 0, 0, ask), 0);
  EXPECT_EQ(view_.TakeText(), "ERROR: The port must be a number from 1 to 65535, not 0 1\r\n");
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(listener.listening());
  reply = std::to_string(port) + " 1";
  ASSERT_EQ(StartListenToCommand(listener, 0, 0, ask), 1);
  EXPECT_EQ(listener.port(), port);
  EXPECT_EQ(window.LastStatus(), "Listening to port " + std::to_string(port) + " with log forwarding");
  EXPECT_EQ(StartListenToCommand(listener, 0, 0, ask), 0);  // listening already: nothing, no question
  EXPECT_EQ(asked, 3);
  listener.Stop();
  EXPECT_EQ(StartListenToCommand(listener, port, 0, ask), 1);
  EXPECT_EQ(asked, 3);
}

TEST(SocketUtil, FindsTheUidOfTheClientsSocketInTheTcpTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:270F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:270F 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:D431 0100007F:270F 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n"
      "   3: garbage\n";
  sockaddr_in server = {}, client = {};
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(9999);
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  client.sin_port = htons(0xD431);
  EXPECT_EQ(FindTcpSocketUid(table, client, server), 1001);
  EXPECT_EQ(FindTcpSocketUid(table, server, client), 1000);
  client.sin_port = htons(0xD432);
  EXPECT_EQ(FindTcpSocketUid(table, client, server), -1);
}

TEST(Listener, ListenDialogAnswer) {
  struct Case {
    const char* text;
    int ok, port, log;
  };
  const Case cases[] = {
      {"9999 0", 1, 9999, 0}, {"9999 1", 1, 9999, 1}, {" 80", 1, 80, 0}, {"65535 1", 1, 65535, 1},
      {"0 1", 0, 0, 0},       {"-1 1", 0, 0, 0},      {"70000 0", 0, 0, 0}, {"abc", 0, 0, 0},
      {"", 0, 0, 0},          {"99999999999 1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    int port = 0, log = 0;
    EXPECT_EQ(ParseListenAnswer(c.text, &port, &log), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
      EXPECT_EQ(log, c.log) << c.text;
    }
  }
}

}  // namespace
