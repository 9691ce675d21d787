/*
 * Helpers for the terminal tests: base64 and login-message building, a UTF-8 shape check, and the
 * reason to skip the SSH tests. TestUser makes a throwaway Linux account, and SshServer, an sshd
 * spawned on a free loopback port with its own key and config, lets only that account in by
 * password. WsClient drives one WebSocket connection on its own io_context and turns Beast's
 * asynchronous reads into blocking calls with deadlines; ReadUntil and ReadToEnd repeat Next, and
 * Output joins the messages kept. ThreadCount and FdCount count a process's threads and open
 * descriptors from /proc.
 */
#include "fixtures.hpp"

#include <openssl/evp.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.hpp"
#include "http/engine.hpp"

// posix_spawn below passes this environment on to sshd.
extern char** environ;

namespace termtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string Base64(const std::string& in) {
    // EVP_EncodeBlock writes 4 characters for each started 3-byte group, plus a terminating zero,
    // hence the + 1. For 2 input bytes the buffer is 4 * 1 + 1 = 5, and the returned n of 4 trims
    // the zero.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string LoginMsg(const std::string& user, const std::string& password, const std::string& ip,
                     int port) {
    std::string json = R"({"username":")" + user + R"(","password":")" + password +
                       R"(","ipaddress":")" + ip + R"(","port":)" + std::to_string(port) + "}";
    std::string encoded;
    // Base64's '+', '/' and '=' are percent-escaped so the message can sit in a URL and read back
    // as the same base64 text.
    for (char c : Base64(json)) {
        if (c == '+') {
            encoded += "%2B";
        } else if (c == '/') {
            encoded += "%2F";
        } else if (c == '=') {
            encoded += "%3D";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4, and anything else fails. For example, 0xE4 >> 4 is 14, so 3.
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
            return false;
        }
        for (int k = 1; k < n; ++k) {
            // Each following byte must be 10xxxxxx. Only this shape is checked, not the value the
            // bytes encode.
            if ((static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) >> 6) != 2) {
                return false;
            }
        }
        i += static_cast<size_t>(n);
    }
    return true;
}

// An empty string means the SSH tests can run; otherwise the text names what is lacking, checking
// root first and then each tool in turn.
std::string SshSkipReason() {
    if (::geteuid() != 0) {
        return "needs root to run sshd and create a Linux account";
    }
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/sbin/useradd"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) +
                   " is missing (install openssh-server, openssh-client, passwd)";
        }
    }
    return "";
}

// ---- TestUser ----

TestUser::TestUser() {
    // The pid keeps account names and passwords apart between test processes running at the same
    // time.
    name_ = "ksterm" + std::to_string(::getpid());
    password_ = "Term-Pw9 " + std::to_string(::getpid());
    // -M creates no home folder, and /tmp serves as the home. ok_ holds only when both useradd and
    // chpasswd succeed, and only then does the destructor remove the account.
    ok_ = e2e::Shell("useradd -M -d /tmp -s /bin/bash " + name_ + " && echo '" + name_ + ":" +
                     password_ + "' | chpasswd -c SHA512") == 0;
}

TestUser::~TestUser() {
    if (ok_) {
        e2e::Shell("userdel " + name_ + " >/dev/null 2>&1");
    }
}

bool TestUser::HasProcesses() const {
    // pgrep exits 0 when at least one process runs as the user.
    return e2e::Shell("pgrep -u " + name_ + " >/dev/null") == 0;
}

// ---- SshServer ----

SshServer::SshServer(const std::string& allowUser) : allowUser_(allowUser) {
    // The port is chosen once, and every Start of this server reuses it.
    port_ = e2e::FreePort();
}

SshServer::~SshServer() {
    Stop();
}

bool SshServer::Start(const std::string& keyName) {
    // Stopping first lets Start be called again, for example with another key.
    Stop();
    std::string key = dir_.Path() + "/" + keyName;
    // A key file already present is reused. Otherwise one is generated with no passphrase: ECDSA
    // when the name contains "ecdsa", Ed25519 otherwise.
    if (::access(key.c_str(), R_OK) != 0 &&
        e2e::Shell("ssh-keygen -q -t " +
                   std::string(keyName.find("ecdsa") != std::string::npos ? "ecdsa" : "ed25519") +
                   " -N '' -f '" + key + "'") != 0) {
        return false;
    }
    // Privilege separation needs this folder; a machine where sshd never ran lacks it.
    ::mkdir("/run/sshd", 0755);
    std::string config = dir_.Path() + "/sshd_config";
    e2e::WriteFile(config,
                   "ListenAddress 127.0.0.1\n"
                   "Port " +
                       std::to_string(port_) +
                       "\n"
                       "HostKey " +
                       key +
                       "\n"
                       "PidFile " +
                       dir_.Path() +
                       "/sshd.pid\n"
                       "UsePAM no\n"
                       "PasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication no\n"
                       "PubkeyAuthentication no\n"
                       "PermitRootLogin no\n"
                       "AllowUsers " +
                       allowUser_ +
                       "\n"
                       "StrictModes no\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "UseDNS no\n"
                       "MaxStartups 100\n"
                       // Keep-alive requests with want-reply on the session channel: a client
                       // that does not answer them is dropped after about 3 seconds.
                       "ClientAliveInterval 1\n"
                       "ClientAliveCountMax 2\n"
                       "LogLevel ERROR\n");
    std::string sshd = "/usr/sbin/sshd", log = dir_.Path() + "/sshd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null, and standard error goes to sshd.log, which Log()
    // returns.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // -D keeps sshd in the foreground, so pid is sshd itself and Stop can signal and reap it; -e
    // sends its log to standard error.
    std::vector<std::string> args = {sshd, "-D", "-e", "-f", config};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, sshd.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 seconds. A successful connect means sshd is listening. An
    // exited child means it failed to start, so pid_ is cleared and Stop will not signal it.
    while (std::chrono::steady_clock::now() < deadline) {
        net::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout pid_ stays set, so the destructor's Stop still ends the process.
    return false;
}

void SshServer::Stop() {
    // The blocking waitpid reaps the process so no zombie is left, and resetting pid_ to -1 makes
    // a second Stop do nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string SshServer::PublicKey(const std::string& keyName) const {
    std::string text = e2e::ReadFile(dir_.Path() + "/" + keyName + ".pub");
    // "type base64 comment"
    size_t second = text.find(' ', text.find(' ') + 1);
    return text.substr(0, second);
}

std::string SshServer::Log() const {
    return e2e::ReadFile(dir_.Path() + "/sshd.log");
}

// ---- WsClient ----

WsClient::WsClient() : ws_(io_) {}

WsClient::~WsClient() {
    Drop();
}

std::string WsClient::Connect(unsigned short port, const std::string& target,
                              const std::string& cookie, const std::string& origin) {
    boost::system::error_code ec;
    // Connects the TCP socket beneath the WebSocket stream. An empty return means success;
    // otherwise the return is the error's message.
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                         ec);
    if (ec) {
        return ec.message();
    }
    // The decorator adds the cookie to the upgrade request, plus an Origin header only when origin
    // is non-empty.
    ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& r) {
        r.set(beast::http::field::cookie, cookie);
        if (!origin.empty()) {
            r.set(beast::http::field::origin, origin);
        }
    }));
    // 64 << 20 is 64 MiB, the largest message this client accepts.
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return ec ? ec.message() : "";
}

std::optional<Message> WsClient::Next(std::chrono::milliseconds timeout) {
    if (ended_) {
        return std::nullopt;
    }
    // Only one async_read is ever outstanding. If an earlier call timed out, its read is still
    // pending, and this call keeps waiting for it instead of starting another.
    if (!reading_) {
        reading_ = true;
        readDone_ = false;
        ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
            readDone_ = true;
            readError_ = ec;
        });
    }
    // restart is needed because the io_context is left stopped once a run call runs out of work.
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!readDone_ && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_until(deadline);
    }
    // On timeout the read stays pending for the next call.
    if (!readDone_) {
        return std::nullopt;
    }
    reading_ = false;
    // Any read error, a normal close included, ends the stream for good, and every later call
    // returns nothing at once.
    if (readError_) {
        ended_ = true;
        endError_ = readError_;
        return std::nullopt;
    }
    // got_text tells whether the message came as a text frame. The buffer is then emptied so the
    // next read starts fresh.
    Message m{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    // Only with keep_ set is the message added to what Output() returns.
    if (keep_) {
        messages_.push_back(m);
    }
    return m;
}

bool WsClient::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches the joined kept messages after each arrival, so the needle may span several
    // messages. Returns false on the deadline or at the end of the stream.
    while (Output().find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) {
            return false;
        }
        Next(left);
    }
    return true;
}

bool WsClient::ReadToEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads messages until the server ends the stream; returns false if the deadline comes first.
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        Next(left);
    }
    return true;
}

void WsClient::Send(const std::string& data, bool text) {
    // Chooses a text or binary frame for this write.
    ws_.text(text);
    bool done = false;
    // Waits up to 10 seconds for the write to finish; its error is ignored.
    ws_.async_write(net::buffer(data), [&](boost::system::error_code, size_t) { done = true; });
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_until(deadline);
    }
}

void WsClient::Drop() {
    boost::system::error_code ignored;
    auto& s = beast::get_lowest_layer(ws_);
    // Shutting down and closing the socket makes any pending read complete with an error.
    if (s.is_open()) {
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
    }
    // Let a pending read finish with its error before the stream goes away.
    io_.restart();
    io_.poll();
}

std::string WsClient::Output() const {
    std::string all;
    for (const auto& m : messages_) {
        all += m.data;
    }
    return all;
}

// ---- /proc ----

int ThreadCount(int pid) {
    // Pooled connection workers stay parked for the next request, so they are not counted.
    int n = 0;
    std::error_code ec;
    // Each entry under task is one thread, and its comm file holds that thread's name.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != http::kWorkerThreadName) {
            ++n;
        }
    }
    // Returns -1 when the folder cannot be read, for example once the process has gone.
    return ec ? -1 : n;
}

// No -1 here: an unreadable folder gives 0, and an error partway through returns the count so far.
int FdCount(int pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace termtest
