#include "e2e/tls_cloud.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "e2e/harness.hpp"

namespace e2e {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bh = boost::beast::http;
using tcp = net::ip::tcp;

TlsCloud::TlsCloud(const std::string& dir) {
    caFile_ = dir + "/ca.pem";
    certFile_ = dir + "/server.pem";
    keyFile_ = dir + "/server.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // set -e stops the script at the first failing openssl step with a nonzero status; all output
    // is discarded, so a failure shows only as Ok() being false.
    const int made =
        Shell("set -e; cd '" + dir + "'; exec >/dev/null 2>&1; openssl req -x509 " + ec +
              " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kestal Test CA';"
              " openssl req " +
              ec +
              " -keyout server.key -out server.csr -subj '/CN=127.0.0.1';"
              " printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext;"
              " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
              " -out server.pem -days 2 -extfile san.ext");
    // On failure port_ stays 0 and no thread starts, which is what Ok() reports and what the
    // destructor tolerates.
    if (made != 0) {
        return;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port is left at 0, so bind picks a free port; getsockname then reads that port back into
    // addr for port_.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

TlsCloud::~TlsCloud() {
    // The order matters. stop_ and the notify release a Hang wait, shutting down the listener
    // makes accept4 fail so Serve breaks out, and shutting down the live connection ends a blocked
    // handshake or read.
    stop_ = true;
    stopped_.notify_all();
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    }
    if (int fd = connectionFd_.load(); fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closed only after the join, so the server thread never accepts on a closed descriptor.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

void TlsCloud::Set(Mode mode, int status, std::string body) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    status_ = status;
    body_ = std::move(body);
}

std::vector<TlsCloud::Received> TlsCloud::Requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void TlsCloud::Serve() {
    // Built on the server thread; the certificate files already exist because the thread starts
    // only after the openssl step succeeded.
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(certFile_);
    context.use_private_key_file(keyFile_, ssl::context::pem);
    net::io_context io;
    // One connection at a time; the test makes a handful of requests.
    for (int served = 0; served < 100 && !stop_; ++served) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        // SO_RCVTIMEO makes a blocking read fail after 10 seconds; that surfaces as a handshake or
        // read error, and the loop moves on to the next connection.
        timeval limit{10, 0};  // a silent client cannot hold the server
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Published so the destructor can shut this connection down; it is reset to -1 on every
        // path out of the iteration.
        connectionFd_ = fd;
        boost::system::error_code ec;
        ssl::stream<tcp::socket> stream(tcp::socket(io, tcp::v4(), fd), context);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) {
            connectionFd_ = -1;
            continue;
        }
        boost::beast::flat_buffer buffer;
        bh::request_parser<bh::string_body> parser;
        // 1 MiB; a larger body makes read fail, so that request is neither recorded nor answered.
        parser.body_limit(1 << 20);
        bh::read(stream, buffer, parser, ec);
        if (ec) {
            connectionFd_ = -1;
            continue;
        }
        const auto& req = parser.get();
        Mode mode;
        int status;
        std::string body;
        {
            std::lock_guard lock(mutex_);
            received_.push_back({std::string(req.method_string()), std::string(req.target()),
                                 std::string(req[bh::field::content_type]), req.body()});
            mode = mode_;
            status = status_;
            body = body_;
        }
        // Any other mode, such as CloseWithoutAnswer, takes neither branch: the stream is
        // destroyed at the end of the iteration, closing the socket with no reply.
        if (mode == Mode::Hang) {
            std::unique_lock lock(mutex_);
            // wait_for releases mutex_ while waiting, so Set and Requests keep working; it returns
            // once the destructor sets stop_, or after 30 seconds.
            stopped_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_.load(); });
        } else if (mode == Mode::Answer) {
            bh::response<bh::string_body> res{static_cast<bh::status>(status), 11};
            res.set(bh::field::content_type, "application/json");
            res.body() = body;
            res.prepare_payload();
            // With keep-alive off and one request read per connection, every client request needs
            // a fresh connection.
            res.keep_alive(false);
            bh::write(stream, res, ec);
            stream.shutdown(ec);
        }
        connectionFd_ = -1;
    }
}

}  // namespace e2e
