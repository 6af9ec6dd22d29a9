/*
 * Checks LogQueue from the side of the GUI thread. Apply replays the queued ops onto a string the
 * way the view would build it. The tests check that a trim reports the line count it will leave,
 * that only a push onto a drained queue asks for a drain, and that lines pushed by concurrent
 * threads keep each thread's order.
 */
#include "gui/logic/LogQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The view as the GUI thread would build it from the queue.
std::string Apply(const std::vector<LogQueue::Op>& ops, std::string text) {
  for (const LogQueue::Op& op : ops) {
    if (op.kind == LogQueue::Op::kAppend) {
      text += op.text;
    } else if (op.kind == LogQueue::Op::kClear) {
      text.clear();
    } else {
      // Skips past op.lines newlines. If the text has fewer, the whole text goes: for "a\nb\n"
      // with 3 lines the third search finds nothing and everything is erased.
      size_t pos = 0;
      for (int i = 0; i < op.lines && pos != std::string::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos) ++pos;
      }
      text.erase(0, pos == std::string::npos ? text.size() : pos);
    }
  }
  return text;
}

// A trailing '\n' leaves an empty last line that still counts, so "c\r\nd\r\n" gives 3.
int Lines(const std::string& text) {
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(LogQueue, TrimAnswersWithTheLinesItWillLeave) {
  LogQueue queue;
  EXPECT_TRUE(queue.Append("a\r\n"));  // first push schedules a drain
  EXPECT_FALSE(queue.Append("b\r\nc\r\n"));
  int left = 0;
  queue.TrimFront(2, &left);
  queue.Append("d\r\n");
  const std::string view = Apply(queue.TakeAll(), "");
  EXPECT_EQ(view, "c\r\nd\r\n");
  EXPECT_EQ(left, 2);  // "c\r\n" and the empty line after it
  EXPECT_EQ(queue.Lines(), Lines(view));
  EXPECT_TRUE(queue.Append("e"));  // drained: the next push schedules again
}

TEST(LogQueue, EachThreadsLinesStayInOrder) {
  LogQueue queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < 1000; ++i) queue.Append((std::to_string(t) + " " + std::to_string(i) + "\n").c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string view = Apply(queue.TakeAll(), "");
  int next[4] = {0, 0, 0, 0};
  size_t pos = 0;
  while (pos < view.size()) {
    const size_t end = view.find('\n', pos);
    // Each line is "<thread digit> <index>", so the index starts two bytes in. Threads may
    // interleave, but each thread's indices must come as 0, 1, 2 and so on, with no gap.
    const int t = view[pos] - '0';
    EXPECT_EQ(std::stoi(view.substr(pos + 2, end - pos - 2)), next[t]);
    ++next[t];
    pos = end + 1;
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 1000);
}

}  // namespace
