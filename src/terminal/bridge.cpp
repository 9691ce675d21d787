#include "terminal/bridge.hpp"
#include "http/util.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "terminal/output_decoder.hpp"

namespace terminal {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr auto kBatchPeriod = std::chrono::microseconds(100);
// Shell output read per call.
constexpr size_t kReadBlock = 16 * 1024;
// Output waiting for a slow browser: past this the channel is no longer read, and the SSH
// window passes the pressure back to the server.
constexpr size_t kMaxPendingOutput = 256 * 1024;
// The largest browser message (a paste) typed into the shell.
constexpr size_t kMaxInputMessage = 1 << 20;
constexpr size_t kThreadStack = 512 << 10;
// A browser that takes no data for this long while a message is being written is gone.
constexpr auto kWriteProgressLimit = std::chrono::seconds(60);

class Bridge {
  public:
    Bridge(SSHClient client, std::unique_ptr<http::WebSocketConnection> ws)
        : wsc_(std::move(ws)),
          client_(std::move(client)),
          ssh_(wsc_->io),
          timer_(wsc_->io),
          writeDeadline_(wsc_->io),
          address_(client_.Username + "@" + client_.IpAddress + ":" +
                   std::to_string(client_.Port)) {}

    ~Bridge() { CloseAll(); }

    // Runs the terminal to its end on the calling thread.
    void Run() {
        Start();
        try {
            wsc_->io.run();
        } catch (const std::exception& e) {
            LogLine("ssh terminal " + address_ + ": " + e.what());
        }
        CloseAll();
    }

  private:
    // Calls of libssh2 that left a packet half-sent: the same call must be repeated before
    // any other, so the stalled one is remembered.
    enum class Op { None, Read, Write };

    beast::websocket::stream<tcp::socket>& Ws() { return *wsc_->ws; }

    void Start() {
        boost::system::error_code ec;
        int fd = client_.Socket();
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        ssh_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            LogLine("ssh terminal " + address_ + ": " + ec.message());
            CloseAll();
            return;
        }
        client_.ReleaseSocket();  // the SSH socket now belongs to ssh_
        libssh2_session_set_blocking(client_.Client, 0);
        Ws().text(true);
        // Each batch goes out as one frame: 1 KiB fragments would cost a write call each.
        Ws().auto_fragment(false);
        Ws().read_message_max(kMaxInputMessage);
        ReadBrowser();
        Pump();
    }

    // ---- browser to shell ----

    void ReadBrowser() {
        if (finished_ || closing_ || inputEnded_) {
            return;
        }
        // No deadline: an idle terminal is normal; either side closing ends the read.
        Ws().async_read(readBuffer_, [this](boost::system::error_code ec, size_t) {
            if (finished_) {
                return;
            }
            if (ec) {
                // The browser went away (or sent something unreadable): close the SSH side
                // too, so the remote shell does not live on.
                CloseAll();
                return;
            }
            input_ = beast::buffers_to_string(readBuffer_.data());
            readBuffer_.consume(readBuffer_.size());
            inputOffset_ = 0;
            if (input_.empty()) {
                ReadBrowser();  // nothing to type
                return;
            }
            Pump();
        });
    }

    // Writes the current browser message into the channel, then reads the next one.
    void WriteInput() {
        while (inputOffset_ < input_.size()) {
            ssize_t n = libssh2_channel_write(client_.channel, input_.data() + inputOffset_,
                                              input_.size() - inputOffset_);
            if (n == LIBSSH2_ERROR_EAGAIN) {
                Stalled(Op::Write);
                return;
            }
            stalled_ = Op::None;
            if (n < 0) {
                // The pump ends; the shell side notices the broken channel on its own.
                inputEnded_ = true;
                input_.clear();
                inputOffset_ = 0;
                return;
            }
            inputOffset_ += static_cast<size_t>(n);
        }
        input_.clear();
        inputOffset_ = 0;
        ReadBrowser();
    }

    // ---- shell to browser ----

    void ReadOutput() {
        char block[kReadBlock];
        while (!closing_ && pending_.size() < kMaxPendingOutput) {
            ssize_t n = libssh2_channel_read(client_.channel, block, sizeof block);
            if (n == LIBSSH2_ERROR_EAGAIN) {
                Stalled(Op::Read);
                break;
            }
            stalled_ = Op::None;
            if (n < 0) {
                ShellEnded(SessionError());
                return;
            }
            if (n == 0) {
                ShellEnded("EOF");
                return;
            }
            decoder_.Feed(std::string_view(block, static_cast<size_t>(n)), pending_);
        }
        if (!pending_.empty()) {
            ArmTimer();
        }
    }

    void ArmTimer() {
        if (timerArmed_ || closing_) {
            return;
        }
        timerArmed_ = true;
        timer_.expires_after(kBatchPeriod);
        timer_.async_wait([this](boost::system::error_code ec) {
            timerArmed_ = false;
            if (!ec && !finished_ && !closing_) {
                Flush();
            }
        });
    }

    // Sends the batch gathered so far as one text message (after the write in flight).
    void Flush() {
        if (writing_) {
            flushAfterWrite_ = true;
            return;
        }
        if (pending_.empty()) {
            return;
        }
        sending_.swap(pending_);
        pending_.clear();
        Send();
    }

    void Send() {
        writing_ = true;
        writeDeadline_.expires_after(kWriteProgressLimit);
        writeDeadline_.async_wait([this](boost::system::error_code ec) {
            if (!ec && writing_ && !finished_) {
                LogLine("ssh terminal " + address_ + ": send: the browser takes no data");
                CloseAll();
            }
        });
        Ws().async_write(net::buffer(sending_), [this](boost::system::error_code ec, size_t) {
            writing_ = false;
            writeDeadline_.cancel();
            sending_.clear();
            if (finished_) {
                return;
            }
            if (ec) {
                LogLine("ssh terminal " + address_ + ": send: " + ec.message());
                CloseAll();
                return;
            }
            if (closing_) {
                FinishOutput();
                return;
            }
            if (flushAfterWrite_) {
                flushAfterWrite_ = false;
                Flush();
            }
            Pump();  // reading may have paused on a full buffer
        });
    }

    // The shell side ended: log why, send what is left, then the closing notice, then drop
    // the connection without a close frame.
    void ShellEnded(const std::string& why) {
        LogLine("ssh terminal " + address_ + ": " + why);
        closing_ = true;
        decoder_.Finish(pending_);
        timer_.cancel();
        if (!writing_) {
            FinishOutput();
        }
    }

    void FinishOutput() {
        if (!pending_.empty()) {
            sending_.swap(pending_);
            pending_.clear();
            Send();
        } else if (!noticeSent_) {
            noticeSent_ = true;
            sending_.assign(kClosingNotice);
            Send();
        } else {
            CloseAll();
        }
    }

    // ---- SSH socket ----

    void Stalled(Op op) {
        int directions = libssh2_session_block_directions(client_.Client);
        stalled_ = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0 ? op : Op::None;
        waitDirections_ |= directions;
    }

    // Waits (once at a time per direction) for the SSH socket, then pumps again.
    void AwaitSocket(tcp::socket::wait_type direction, bool& waiting) {
        if (waiting) {
            return;
        }
        waiting = true;
        ssh_.async_wait(direction, [this, &waiting](boost::system::error_code ec) {
            waiting = false;
            if (finished_) {
                return;
            }
            if (ec) {
                ShellEnded(ec.message());
                return;
            }
            Pump();
        });
    }

    // Does all the SSH work that can be done now, then waits for the socket where needed.
    void Pump() {
        if (finished_ || closing_) {
            return;
        }
        waitDirections_ = 0;
        if (stalled_ != Op::Read && inputOffset_ < input_.size()) {
            WriteInput();
        }
        if (!finished_ && !closing_ && stalled_ != Op::Write) {
            ReadOutput();
        }
        if (finished_ || closing_) {
            return;
        }
        if ((waitDirections_ & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) {
            AwaitSocket(tcp::socket::wait_read, waitingRead_);
        }
        if ((waitDirections_ & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
            AwaitSocket(tcp::socket::wait_write, waitingWrite_);
        }
    }

    std::string SessionError() {
        char* text = nullptr;
        libssh2_session_last_error(client_.Client, &text, nullptr, 0);
        return text != nullptr && *text != '\0' ? text : "channel read failed";
    }

    // Closes the browser's connection (no close frame), then the SSH side.
    void CloseAll() {
        if (finished_) {
            return;
        }
        finished_ = true;
        boost::system::error_code ignored;
        timer_.cancel();
        writeDeadline_.cancel();
        auto& socket = beast::get_lowest_layer(Ws());
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        client_.Close();  // libssh2 still needs the socket for its goodbye
        ssh_.close(ignored);
    }

    std::unique_ptr<http::WebSocketConnection> wsc_;
    SSHClient client_;
    tcp::socket ssh_;
    net::steady_timer timer_;          // the batch period
    net::steady_timer writeDeadline_;  // progress limit of the message being written
    std::string address_;              // user@host:port for the diagnostic lines

    beast::flat_buffer readBuffer_;
    std::string input_;  // the browser message being typed into the shell
    size_t inputOffset_ = 0;
    bool inputEnded_ = false;

    OutputDecoder decoder_;
    std::string pending_;  // output of the current batch period
    std::string sending_;  // the message being written
    bool writing_ = false;
    bool flushAfterWrite_ = false;
    bool timerArmed_ = false;

    Op stalled_ = Op::None;
    int waitDirections_ = 0;
    bool waitingRead_ = false;
    bool waitingWrite_ = false;

    bool closing_ = false;  // the shell side ended; what is left is being sent
    bool noticeSent_ = false;
    bool finished_ = false;  // everything closed
};

void* BridgeThread(void* arg) {
    std::unique_ptr<Bridge> bridge(static_cast<Bridge*>(arg));
    http::RunGuarded("terminal", [&] { bridge->Run(); });
    return nullptr;
}

}  // namespace

common::Status StartBridge(SSHClient client, std::unique_ptr<http::WebSocketConnection> ws) {
    auto bridge = std::make_unique<Bridge>(std::move(client), std::move(ws));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, BridgeThread, bridge.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return common::Fail("ssh terminal: cannot start its thread");  // bridge closes all
    }
    bridge.release();  // owned by the thread
    return {};
}

}  // namespace terminal
