#pragma once
// Test harness for the HTTP engine: a real http::Engine serving on a loopback port in a
// thread of the test, and a small raw-socket client whose every wait is bounded.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/envelope.hpp"
#include "http/cors.hpp"
#include "http/engine.hpp"
#include "http/static_files.hpp"

namespace testhttp {

namespace bh = boost::beast::http;
using Response = bh::response<bh::string_body>;

inline constexpr int kWaitMs = 5000;  // upper bound of every single wait of the client
inline constexpr const char* kHost = "test.local";
inline constexpr const char* kSigningKey = "test-signing-key-0123";

// The global layers of the service, in its order, with the given static root.
inline void UseServiceLayers(http::Engine& engine, const std::string& staticRoot) {
    engine.Use(http::DefaultCors);
    engine.Use(http::StaticFiles(staticRoot));
    engine.Use(api::JsonAppErrorReporter);
    engine.Use(http::CORSMiddleware);
}

// The access guard of the protected API groups.
inline void RequireLogin(http::Context& ctx) {
    if (ctx.GetSession().Get("signed_in_name")) {
        return;
    }
    ctx.Abort();
    api::SendEnvelope(ctx, api::kFail, "未登录", std::nullopt, 401);
}

// An engine serving on 127.0.0.1 with a free port until the object goes away.
class TestServer {
  public:
    explicit TestServer(const std::function<void(http::Engine&)>& setup,
                        std::string key = kSigningKey, size_t bodyLimit = 8 << 20,
                        http::EngineLimits limits = {})
        : engine_(std::make_unique<http::Engine>(
              http::EngineOptions{std::move(key), bodyLimit, limits})) {
        setup(*engine_);
        auto status = engine_->Listen("127.0.0.1:0");
        if (!status.ok()) {
            throw std::runtime_error(status.error());
        }
        thread_ = std::thread([this] { engine_->Serve(); });
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void Stop() {
        if (thread_.joinable()) {
            engine_->Stop();
            thread_.join();
        }
    }
    unsigned short Port() const { return engine_->Port(); }
    http::Engine& Engine() { return *engine_; }

  private:
    std::unique_ptr<http::Engine> engine_;
    std::thread thread_;
};

// "METHOD target HTTP/1.1" with Host, the given header lines and a Content-Length body.
inline std::string Req(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    out += "Host: " + std::string(kHost) + "\r\n";
    for (const auto& h : headers) {
        out += h + "\r\n";
    }
    if (!body.empty() || method == "POST") {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

// A blocking TCP client on a plain file descriptor; reads wait at most kWaitMs each.
class Client {
  public:
    explicit Client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Close();
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

    bool Send(std::string_view data) {
        while (fd_ >= 0 && !data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return fd_ >= 0;
    }

    // Reads one response (headers only when head is true); nullopt on time-out, close or a
    // malformed answer.
    std::optional<Response> Read(bool head = false) {
        bh::response_parser<bh::string_body> parser;
        parser.eager(true);
        parser.body_limit(64 << 20);
        if (head) {
            parser.skip(true);
        }
        for (int round = 0; round < 100000; ++round) {
            if (!pending_.empty()) {
                boost::system::error_code ec;
                size_t used = parser.put(boost::asio::buffer(pending_), ec);
                pending_.erase(0, used);
                if (ec && ec != bh::error::need_more) {
                    return std::nullopt;
                }
                if (parser.is_done()) {
                    return parser.release();
                }
                if (!ec && used > 0) {
                    continue;
                }
            }
            int got = Fill();
            if (got < 0) {
                return std::nullopt;
            }
            if (got == 0) {
                boost::system::error_code ec;
                parser.put_eof(ec);
                if (!ec && parser.is_done()) {
                    return parser.release();
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Reads raw bytes into raw until it contains needle; false on time-out or close.
    bool ReadUntil(std::string& raw, std::string_view needle) {
        for (int round = 0; round < 100000; ++round) {
            raw += pending_;
            pending_.clear();
            if (raw.find(needle) != std::string::npos) {
                return true;
            }
            if (Fill() <= 0) {
                return false;
            }
        }
        return false;
    }

    // True when the server closed the connection (end of stream) within the wait.
    bool WaitClosed() {
        for (int round = 0; round < 1000; ++round) {
            int got = Fill();
            if (got == 0) {
                return true;
            }
            if (got < 0) {
                return false;
            }
            pending_.clear();
        }
        return false;
    }

  private:
    // Appends what arrives to pending_: >0 bytes read, 0 end of stream, -1 time-out/error.
    int Fill() {
        if (fd_ < 0) {
            return -1;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            return -1;
        }
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            return errno == ECONNRESET ? 0 : -1;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }

    int fd_ = -1;
    std::string pending_;
};

// One request on a fresh connection.
inline std::optional<Response> Exchange(unsigned short port, const std::string& request,
                                        bool head = false) {
    Client c(port);
    if (!c.Send(request)) {
        return std::nullopt;
    }
    return c.Read(head);
}

inline std::string HeaderOf(const Response& r, std::string_view name) {
    auto it = r.find(name);
    return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

}  // namespace testhttp
