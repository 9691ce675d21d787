/*
 * Runs an apt script on a background thread and streams its output to the client as server-sent
 * events. runCmd pushes a banner, the stdout lines, the collected stderr lines and an end line
 * into a bounded ProgressQueue, then closes it. RunAndStream pops from the queue, waiting up to
 * 200 ms each time, writes each line as a message event, and calls onEnd after the thread has
 * joined. stopUpdate is cleared when a run starts and checked for each stdout line.
 */
#include "update/runner.hpp"
#include "http/util.hpp"

#include <thread>

#include "common/exec.hpp"
#include "update/diag.hpp"
#include "update/plan.hpp"
#include "update/source.hpp"

namespace update {

// apt-get update must succeed before the install starts; "$@" carries the name=version arguments.
const char* const kUpdateScript =
    "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install \"$@\" "
    "--allow-change-held-packages -y -q";
const char* const kRollbackScript =
    "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install \"$@\" "
    "--allow-change-held-packages -y -q --allow-downgrades";

void ProgressQueue::Push(std::string line) {
    std::unique_lock lock(mu_);
    // The reader always drains the queue to its end, so room comes.
    changed_.wait(lock, [&] { return lines_.size() < capacity_; });
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

void ProgressQueue::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

ProgressQueue::Got ProgressQueue::Pop(std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // Reports a timeout only when nothing arrived and the queue is still open; lines still queued
    // are returned before Closed.
    if (!changed_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; })) {
        return Got::Timeout;
    }
    if (lines_.empty()) {
        return Got::Closed;
    }
    line = std::move(lines_.front());
    lines_.pop_front();
    changed_.notify_all();
    return Got::Line;
}

std::string Banner() {
    return std::string(52, '#') + "\n";
}

void runCmd(ProgressQueue& queue, const std::string& program,
            const std::vector<std::string>& args) {
    // Cleared first, so a stop request made before the run starts has no effect on it.
    stopUpdate = false;
    Println("Start exec:  " + program);

    auto forward = [&](std::string_view line) {
        // Checked only when a stdout line arrives; while the flag stays set, every later line
        // kills apt and pushes another E: line.
        if (stopUpdate) {
            killApt();
            queue.Push("E: updating stop");
        }
        std::string text;
        text.reserve(line.size() + 1);
        for (char c : line) {
            if (c != '\r') {
                text += c;
            }
        }
        text += '\n';
        queue.Push(std::move(text));
    };

    std::vector<std::string> errLines;
    common::RunOptions options;
    options.newProcessGroup = true;
    options.dropUnterminatedLine = true;
    options.onStart = [&](pid_t) {
        queue.Push(Banner());
        queue.Push("## 开始更新 .............\n");
    };
    options.onStdoutLine = forward;
    // Collected while the output is read, so the program never blocks on a full pipe.
    options.onStderrLine = [&](std::string_view line) { errLines.emplace_back(line); };
    const common::RunOutcome outcome = common::Run(program, args, options);
    // Any of these shows that the program was launched; otherwise the launch error goes out as a
    // single E: line.
    const bool started =
        outcome.status.ok() || outcome.exitStatus >= 0 || outcome.signal != 0 || outcome.timedOut;
    if (!started) {
        if (outcome.status.error().starts_with("pipe:")) {
            Println("Stdout Pipe error:  " + outcome.status.error());
        }
        queue.Push("E:" + outcome.status.error());
        queue.Close();
        return;
    }
    // stderr lines reach the client only after the program ends, after all stdout lines.
    for (const std::string& line : errLines) {
        forward(line);
    }
    queue.Push(stopUpdate ? "## 停止更新 ............ !\n" : "## 更新完成 ............ !\n");
    queue.Push(Banner());
    queue.Close();
}

std::string FormatEvent(std::string_view name, std::string_view data) {
    std::string out = "event:";
    out += name;
    out += "\ndata:";
    // A line feed starts a new data: field and a carriage return is escaped, so text cannot end
    // the event early. Example: "a\nb" gives data:a and then data:b.
    for (char c : data) {
        if (c == '\n') {
            out += "\ndata:";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += "\n\n";
    return out;
}

void RunAndStream(http::Context& ctx, const std::string& program, std::vector<std::string> args,
                  const std::function<void(const std::string&)>& onLine,
                  const std::function<void()>& onEnd) {
    auto queue = std::make_shared<ProgressQueue>();
    std::thread runner([queue, program, args = std::move(args)] {
        http::RunGuarded("update runner", [&] { runCmd(*queue, program, args); });
        // Covers runCmd exiting by exception; closing twice only sets the flag again.
        queue->Close();  // the stream ends even when the run failed unexpectedly
    });

    ctx.SetHeader("Cache-Control", "no-cache");
    auto stream = ctx.BeginStream(200, "text/event-stream");
    bool gone = false;
    std::string line;
    for (;;) {
        const auto got = queue->Pop(line, std::chrono::milliseconds(200));
        if (got == ProgressQueue::Got::Closed) {
            break;
        }
        if (got == ProgressQueue::Got::Timeout) {
            // Once the client is gone, writes stop but draining goes on, so the runner never stays
            // blocked in Push.
            gone = gone || stream->ClientGone();
            continue;
        }
        onLine(line);
        if (!gone && !stream->Write(FormatEvent("message", line))) {
            gone = true;
        }
    }
    // Joined before onEnd, so onLine has seen every line of the run.
    runner.join();
    if (onEnd) {
        onEnd();
    }
    if (!gone) {
        stream->Write(FormatEvent("close", "data: close"));
        stream->Finish();
    }
}

}  // namespace update
