// The progress runner and the event framing (the stop path, which kills apt processes of the
// machine, is exercised end to end in a private PID namespace).
#include <gtest/gtest.h>

#include <thread>

#include "update/runner.hpp"

namespace {

using update::ProgressQueue;

// Runs runCmd on its own thread and pops until Pop returns anything but a line (closed, or 10 s
// with nothing). The loop is capped at 100000 lines. Stdout is captured and discarded during the
// run.
std::vector<std::string> RunToEnd(const std::string& program,
                                  const std::vector<std::string>& args) {
    ProgressQueue queue;
    std::vector<std::string> lines;
    testing::internal::CaptureStdout();
    std::thread runner([&] { update::runCmd(queue, program, args); });
    std::string line;
    for (int i = 0; i < 100000; ++i) {
        const auto got = queue.Pop(line, std::chrono::seconds(10));
        if (got != ProgressQueue::Got::Line) {
            break;
        }
        lines.push_back(line);
    }
    runner.join();
    testing::internal::GetCapturedStdout();
    return lines;
}

TEST(Runner, BannersOutputThenErrorsCarriageReturnsRemoved) {
    const auto lines =
        RunToEnd("sh", {"-c",
                        "echo err1 >&2; printf 'a\\rb\\r\\n'; echo err2 >&2; echo out2; "
                        "printf 'no line feed'; printf 'err tail' >&2"});
    const std::string banner(52, '#');
    // Expected order: banner, start line, every stdout line, then every stderr line, finish line,
    // banner. "a\rb\r\n" loses its carriage returns, and the final pieces without a line feed ("no
    // line feed", "err tail") do not appear.
    const std::vector<std::string> expect = {
        banner + "\n", "## 开始更新 .............\n",  "ab\n",       "out2\n", "err1\n",
        "err2\n",      "## 更新完成 ............ !\n", banner + "\n"};
    EXPECT_EQ(lines, expect);
}

TEST(Runner, ProgramThatCannotStartGivesOneErrorLine) {
    const auto lines = RunToEnd("/nonexistent/program", {});
    // A start failure gives a single "E:" line with no banners and no trailing newline.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("E:")) << lines[0];
    EXPECT_NE(lines[0].back(), '\n');
}

TEST(Runner, LongOutputThroughTheBoundedQueueInOrder) {
    // Far more lines than the queue holds, on both streams; the reader is slow at first.
    ProgressQueue queue;
    testing::internal::CaptureStdout();
    std::thread runner([&] {
        update::runCmd(
            queue, "sh",
            {"-c", "i=0; while [ $i -lt 3000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"});
    });
    // The pause lets the producer fill the bounded queue, so runCmd has to block on both streams
    // without losing or reordering lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> lines;
    std::string line;
    while (queue.Pop(line, std::chrono::seconds(10)) == ProgressQueue::Got::Line) {
        lines.push_back(line);
    }
    runner.join();
    testing::internal::GetCapturedStdout();
    // 2 opening banner lines, 3000 stdout and 3000 stderr lines, and 2 closing lines: stdout sits
    // at 2..3001 and stderr at 3002..6001.
    ASSERT_EQ(lines.size(), 2u + 6000u + 2u);
    EXPECT_EQ(lines[2], "o0\n");
    EXPECT_EQ(lines[3001], "o2999\n");
    EXPECT_EQ(lines[3002], "e0\n");
    EXPECT_EQ(lines[6001], "e2999\n");
}

TEST(EventFraming, LineFeedsAndCarriageReturns) {
    // Each '\n' ends a data line, so a trailing newline adds an empty "data:" line. A '\r' is
    // written as the two characters backslash and r, and a blank line ends the frame.
    EXPECT_EQ(update::FormatEvent("message", "abc\n"), "event:message\ndata:abc\ndata:\n\n");
    EXPECT_EQ(update::FormatEvent("close", "data: close"), "event:close\ndata:data: close\n\n");
    EXPECT_EQ(update::FormatEvent("message", "a\rb\n\nc"),
              "event:message\ndata:a\\rb\ndata:\ndata:c\n\n");
    EXPECT_EQ(update::FormatEvent("message", "E: updating stop"),
              "event:message\ndata:E: updating stop\n\n");
}

TEST(ProgressQueueTest, CloseLetsReaderFinishRemainingLines) {
    // With room for two lines, the writer's third Push blocks until the reader pops. Close after
    // it still lets every queued line drain before Pop reports Closed.
    ProgressQueue queue(2);
    queue.Push("a");
    queue.Push("b");
    std::thread writer([&] {
        queue.Push("c");  // waits for room
        queue.Close();
    });
    std::string line;
    std::vector<std::string> got;
    while (queue.Pop(line, std::chrono::seconds(5)) == ProgressQueue::Got::Line) {
        got.push_back(line);
    }
    writer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // Once drained and closed, Pop returns Closed at once instead of waiting out its timeout.
    EXPECT_EQ(queue.Pop(line, std::chrono::milliseconds(1)), ProgressQueue::Got::Closed);
}

}  // namespace
