#pragma once
// The installer runner and its progress queue: the runner thread writes the program's lines
// (banners, output, then error output, status) into a bounded queue that the event stream of
// the request reads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace update {

inline constexpr size_t kProgressQueueLines = 100;

class ProgressQueue {
  public:
    explicit ProgressQueue(size_t capacity = kProgressQueueLines) : capacity_(capacity) {}
    // Waits for room.
    void Push(std::string line);
    void Close();
    enum class Got { Line, Timeout, Closed };
    // The next line; Closed once the queue is closed and empty.
    Got Pop(std::string& line, std::chrono::milliseconds wait);

  private:
    std::mutex mu_;  // guards lines_ and closed_
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    size_t capacity_;
};

// The banner of 52 "#" and a line feed.
std::string Banner();
// Runs the program (own process group) and fills the queue; closes it at the end.
void runCmd(ProgressQueue& queue, const std::string& program, const std::vector<std::string>& args);
// One server-sent event: "event:<name>\n", data lines, blank line.
std::string FormatEvent(std::string_view name, std::string_view data);

// Starts runCmd on a thread of its own and streams the queue as events. onLine sees every
// line the runner produced, those after a client went away included (the stream then ends
// at once, and the rest of the run is read and dropped until the runner closes the queue).
// onEnd runs once the runner has closed the queue, before the close event goes out, so a
// client that reacts to the close event sees what onEnd recorded.
void RunAndStream(http::Context& ctx, const std::string& program, std::vector<std::string> args,
                  const std::function<void(const std::string&)>& onLine,
                  const std::function<void()>& onEnd = {});

// Shell scripts of the update and rollback runs; the packages follow as positional
// arguments ("$@").
extern const char* const kUpdateScript;
extern const char* const kRollbackScript;

}  // namespace update
