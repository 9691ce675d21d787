#include "http/proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "http/connection.hpp"
#include "http/util.hpp"

namespace bh = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace http {

namespace {

constexpr size_t kPiece = 64 * 1024;  // bodies move in pieces of this size, both ways
constexpr size_t kMaxIdle = 32;       // kept-alive upstream sockets waiting for reuse
// A path travels in its standard escaped form: segment characters and "/" stay as they are.
constexpr auto kPathChars = boost::urls::pchars + '/';

using Buffer = std::unique_ptr<char[]>;

bool IsHopByHop(bh::field name) {
    switch (name) {
        case bh::field::connection:
        case bh::field::keep_alive:
        case bh::field::proxy_authenticate:
        case bh::field::proxy_authorization:
        case bh::field::te:
        case bh::field::trailer:
        case bh::field::transfer_encoding:
        case bh::field::upgrade:
            return true;
        default:
            return false;
    }
}

// Calls fn with every value of the header `name`.
template <class Name, class Fn>
void EachValue(const bh::fields& h, Name name, Fn fn) {
    auto [it, end] = h.equal_range(name);
    for (; it != end; ++it)
        fn(it->value());
}

bool ConnectionNames(const bh::fields& h, std::string_view token) {
    bool found = false;
    EachValue(h, bh::field::connection, [&](std::string_view value) {
        for (auto t : bh::token_list(value))
            found = found || IEquals(t, token);
    });
    return found;
}

// Copies the end-to-end headers: hop-by-hop ones and those that Connection names are left out.
void CopyEndToEnd(const bh::fields& from, bh::fields& to) {
    std::vector<std::string_view> named;
    EachValue(from, bh::field::connection, [&](std::string_view value) {
        for (auto t : bh::token_list(value))
            named.push_back(t);
    });
    for (const auto& f : from) {
        if (IsHopByHop(f.name()))
            continue;
        bool listed = false;
        for (auto n : named)
            listed = listed || IEquals(n, f.name_string());
        if (!listed)
            to.insert(f.name(), f.name_string(), f.value());
    }
}

// The protocol a request asks to switch to ("" when it asks for none).
std::string_view UpgradeType(const bh::fields& h) {
    if (!ConnectionNames(h, "upgrade"))
        return {};
    return h[bh::field::upgrade];
}

bool ClientKeepAlive(const RequestHeader& in) {
    if (ConnectionNames(in, "close"))
        return false;
    return in.version() >= 11 || ConnectionNames(in, "keep-alive");
}

void LogProxyError(const std::string& text) {
    std::fprintf(stderr, "%s http: proxy error: %s\n", LogTimestamp().c_str(), text.c_str());
}

// 502 with no body, and the diagnostic line.
void BadGateway(Context& ctx, const std::string& text) {
    LogProxyError(text);
    try {
        ctx.Send(502, "", "");
    } catch (const std::exception&) {
        ctx.CloseConnection();  // the client is gone as well
    }
}

enum class Side { None, Client, Upstream };
struct Outcome {
    Side failed = Side::None;
    error_code ec;
};

struct Piece {
    const char* data = nullptr;
    size_t size = 0;
    bool more = false;
};

// The client went away while an answer was awaited: not an upstream failure.
const error_code kClientGone = net::error::connection_aborted;

// Waits until fd has something to read. With watch >= 0 (the client socket while an answer
// is relayed) the wait ends with kClientGone when that side hangs up, so a quiet event
// stream does not outlive its reader.
error_code AwaitReadable(int fd, int watch) {
    if (watch < 0)
        return {};
    pollfd p[2] = {{fd, POLLIN, 0}, {watch, POLLRDHUP, 0}};
    for (;;) {
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[0].revents != 0)
            return {};  // the read itself reports what happened
        if ((p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return kClientGone;
    }
}

// A chunked body, decoded by its parser piece by piece into buf.
template <class Parser, class Stream>
class ParsedBody {
  public:
    ParsedBody(Stream& s, int fd, boost::beast::flat_buffer& b, Parser& p, char* buf,
               int watch = -1)
        : socket_(s), fd_(fd), buffer_(b), parser_(p), buf_(buf), watch_(watch) {
        parser_.eager(true);
    }
    error_code Next(Piece& piece) {
        while (!parser_.is_done()) {
            parser_.get().body().data = buf_;
            parser_.get().body().size = kPiece;
            error_code ec;
            size_t used = 0;
            if (buffer_.size() > 0) {
                used = parser_.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec == bh::error::need_more || ec == bh::error::need_buffer)
                    ec = {};
                if (ec)
                    return ec;
                size_t n = kPiece - parser_.get().body().size;
                if (n > 0 || parser_.is_done()) {
                    piece = {n > 0 ? buf_ : nullptr, n, !parser_.is_done()};
                    return {};
                }
            }
            if (used > 0)
                continue;  // a chunk header or the like: parse on
            if ((ec = AwaitReadable(fd_, watch_)))
                return ec;
            // The buffer is bounded: a chunk line or trailer that does not fit fails.
            const size_t room = std::min(kPiece, buffer_.max_size() - buffer_.size());
            if (room == 0)
                return bh::error::buffer_overflow;
            size_t got = socket_.read_some(buffer_.prepare(room), ec);
            buffer_.commit(got);
            if (ec == net::error::eof)
                parser_.put_eof(ec);
            if (ec)
                return ec;
        }
        piece = {};
        return {};
    }
    void Written() {}
    bool Complete() const { return parser_.is_done(); }

  private:
    Stream& socket_;
    int fd_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    char* buf_;
    int watch_;
};

// A body of known length, or one that lasts until the connection ends: the bytes already
// buffered behind the header go first, then the socket is read straight into buf.
template <class Stream>
class RawBody {
  public:
    RawBody(Stream& s, boost::beast::flat_buffer& b, std::optional<uint64_t> length, char* buf,
            int watch = -1)
        : socket_(s), buffer_(b), remaining_(length), buf_(buf), watch_(watch) {}
    error_code Next(Piece& piece) {
        uint64_t cap = remaining_.value_or(UINT64_MAX);
        if (cap == 0) {
            piece = {};
            return {};
        }
        if (buffer_.size() > 0) {
            buffered_ = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), cap));
            piece = {static_cast<const char*>(buffer_.data().data()), buffered_, true};
        } else {
            size_t n = 0;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, cap));
            error_code ec;
            if constexpr (std::is_same_v<Stream, ClientStream>) {
                n = socket_.read_some(net::buffer(buf_, want), ec);  // with the idle limit
            } else {
                ec = ReadSome(socket_.native_handle(), buf_, want, n);
            }
            if (ec == net::error::eof && !remaining_) {
                ended_ = true;
                piece = {};
                return {};
            }
            if (ec)
                return ec == net::error::eof ? bh::error::partial_message : ec;
            piece = {buf_, n, true};
        }
        if (remaining_) {
            *remaining_ -= piece.size;
            piece.more = *remaining_ > 0;
        }
        return {};
    }
    void Written() {
        buffer_.consume(buffered_);
        buffered_ = 0;
    }
    bool Complete() const { return ended_ || remaining_.value_or(1) == 0; }

  private:
    Stream& socket_;
    boost::beast::flat_buffer& buffer_;
    std::optional<uint64_t> remaining_;
    char* buf_;
    int watch_;
    size_t buffered_ = 0;

    error_code ReadSome(int fd, char* into, size_t want, size_t& n) {
        for (;;) {
            ssize_t r = ::recv(fd, into, want, watch_ >= 0 ? MSG_DONTWAIT : 0);
            if (r > 0) {
                n = static_cast<size_t>(r);
                return {};
            }
            if (r == 0)
                return net::error::eof;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return {errno, boost::system::system_category()};
            if (error_code ec = AwaitReadable(fd, watch_))
                return ec;
        }
    }
    bool ended_ = false;
};

// The relay loop: every piece of the source goes out at once through sr (raw or
// chunk-framed, as the outgoing message says; the first one together with the header).
template <class Source, class Out, class Message, class Serializer>
Outcome Pump(Source& src, Side fromSide, Out& to, Message& msg, Serializer& sr, Side toSide) {
    while (!sr.is_done()) {
        Piece piece;
        if (error_code ec = src.Next(piece))
            return {fromSide, ec};
        msg.body().data = const_cast<char*>(piece.data);
        msg.body().size = piece.size;
        msg.body().more = piece.more;
        error_code ec;
        bh::write(to, sr, ec);
        src.Written();
        if (ec == bh::error::need_buffer)
            ec = {};
        if (ec)
            return {toSide, ec};
    }
    return {};
}

using AnswerParser = bh::response_parser<bh::buffer_body>;

// Reads the upstream's answer header; interim answers (100 Continue, 103) are dropped.
// The wait ends early when the client hangs up (or the engine shuts its side down).
error_code ReadAnswerHeader(tcp::socket& s, boost::beast::flat_buffer& b,
                            std::optional<AnswerParser>& res, bool head, bool& started,
                            int client) {
    for (int i = 0; i < 8; ++i) {
        res.emplace();
        res->header_limit(kHeaderLimit);
        res->body_limit(boost::none);
        if (head)
            res->skip(true);
        error_code ec;
        while (!res->is_header_done()) {
            if (b.size() == 0 || ec == bh::error::need_more) {
                if ((ec = AwaitReadable(s.native_handle(), client)))
                    return ec;
            }
            bh::read_some(s, b, *res, ec);
            if (ec && ec != bh::error::need_more)
                return ec;
        }
        started = true;
        unsigned status = res->get().result_int();
        if (status / 100 != 1 || status == 101)
            return {};
    }
    return bh::error::bad_status;
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies one direction of a joined connection until it ends, then ends both directions.
void CopyUntilClosed(int from, int to) {
    Buffer buf(new char[kPiece]);
    for (;;) {
        ssize_t n = ::recv(from, buf.get(), kPiece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !SendAll(to, buf.get(), static_cast<size_t>(n)))
            break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

// Joins the client and the upstream both ways (after a 101) until either side closes.
// Bytes that already arrived behind the two headers go first.
// A joined connection may stay quiet for hours (a terminal, a console's live view): reads wait
// without a limit, and a client that accepts no byte for the write limit ends the join (the
// socket's send time-out).
void Join(ClientStream& client, boost::beast::flat_buffer& clientBuf, tcp::socket& upstream,
          boost::beast::flat_buffer& upBuf) {
    error_code ec;
    if (clientBuf.size() > 0)
        net::write(upstream, clientBuf.data(), ec);
    clientBuf.consume(clientBuf.size());
    if (!ec && upBuf.size() > 0)
        net::write(client, upBuf.data(), ec);
    upBuf.consume(upBuf.size());
    int c = client.Socket().native_handle();
    int u = upstream.native_handle();
    if (ec) {
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(u, SHUT_RDWR);
        return;
    }
    std::thread back;
    try {
        back = std::thread([c, u] { RunGuarded("proxy relay", [&] { CopyUntilClosed(u, c); }); });
    } catch (const std::system_error&) {
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(u, SHUT_RDWR);
        return;
    }
    CopyUntilClosed(c, u);
    back.join();
}

// The outgoing request header: same method, the path in its escaped form with the raw
// query, the end-to-end headers, X-Forwarded-For extended by the client's address.
bh::request<bh::buffer_body> BuildRequest(Context& ctx, const std::string& path,
                                          const std::string& upType, const std::string& address) {
    const RequestHeader& in = ctx.Request();
    bh::request<bh::buffer_body> out;
    out.version(11);
    out.method_string(in.method_string());
    std::string target = boost::urls::encode(path.empty() ? "/" : path, kPathChars);
    if (!ctx.RawQuery().empty()) {
        target += '?';
        target += ctx.RawQuery();
    }
    out.target(target);
    CopyEndToEnd(in, out);
    if (std::string client = ctx.RemoteAddress(); !client.empty()) {
        std::string forwardedFor;
        EachValue(in, std::string_view("X-Forwarded-For"), [&](std::string_view value) {
            forwardedFor += value;
            forwardedFor += ", ";
        });
        out.set("X-Forwarded-For", forwardedFor + client);
    }
    if (in.find(bh::field::host) == in.end())
        out.set(bh::field::host, address);
    if (!upType.empty()) {
        out.set(bh::field::connection, "Upgrade");
        out.set(bh::field::upgrade, upType);
    }
    return out;
}

// The upstream switched protocols: the 101 goes to the client with all its headers, then
// the two connections are joined both ways. The engine closes the client socket afterwards.
void SwitchProtocols(Context& ctx, const AnswerParser& res, tcp::socket& up,
                     boost::beast::flat_buffer& ubuf, const std::string& upType) {
    ConnectionState& conn = ctx.Connection();
    const auto& answer = res.get();
    std::string_view answerType = answer[bh::field::upgrade];
    if (upType.empty() || !IEquals(answerType, upType)) {
        BadGateway(ctx, "backend tried to switch protocol \"" + std::string(answerType) +
                            "\" when \"" + upType + "\" was requested");
        return;
    }
    bh::response<bh::empty_body> sw{bh::status::switching_protocols, ctx.Request().version()};
    ctx.FillHeaders(sw);
    if (answer.find(bh::field::date) != answer.end())
        sw.erase(bh::field::date);
    for (const auto& f : answer)  // a switch keeps Connection and Upgrade
        sw.insert(f.name(), f.name_string(), f.value());
    ctx.MarkDetached();
    ctx.MarkWritten();
    bh::response_serializer<bh::empty_body> sr{sw};
    error_code ec;
    bh::write_header(conn.stream, sr, ec);
    if (!ec)
        Join(conn.stream, conn.buffer, up, ubuf);
}

// Copies the answer to the client, its body piece by piece. True when the exchange ended
// cleanly and the upstream socket may carry another one.
bool RelayAnswer(Context& ctx, AnswerParser& res, tcp::socket& up, boost::beast::flat_buffer& ubuf,
                 char* buf, const std::string& address) {
    ConnectionState& conn = ctx.Connection();
    const RequestHeader& in = ctx.Request();
    const auto& answer = res.get();
    const unsigned status = answer.result_int();
    const bool head = in.method() == bh::verb::head;
    bh::response<bh::buffer_body> reply;
    reply.version(in.version());
    reply.result(status);
    if (bh::int_to_status(status) == bh::status::unknown)
        reply.reason(answer.reason());
    ctx.FillHeaders(reply);
    if (answer.find(bh::field::date) != answer.end())
        reply.erase(bh::field::date);
    CopyEndToEnd(answer, reply);
    bool keep = ClientKeepAlive(in) && ctx.KeepConnection();
    const bool noBody = head || status / 100 == 1 || status == 204 || status == 304;
    if (!noBody) {
        if (auto length = res.content_length()) {
            reply.content_length(*length);
        } else if (in.version() >= 11) {
            reply.erase(bh::field::content_length);
            reply.chunked(true);
        } else {
            reply.erase(bh::field::content_length);
            keep = false;  // the end of the body is the end of the connection
        }
    }
    reply.keep_alive(keep);
    if (!keep)
        ctx.CloseConnection();

    ctx.MarkWritten();
    bh::response_serializer<bh::buffer_body> sr{reply};
    Outcome relayed;
    if (!noBody && ubuf.size() == 0 && !res.is_done()) {
        // The body has not arrived yet (an event stream, a slow answer): the header goes
        // out now, on its own.
        reply.body().data = nullptr;
        reply.body().more = true;
        error_code ec;
        bh::write_header(conn.stream, sr, ec);
        if (ec)
            relayed = {Side::Client, ec};
    }
    bool complete = false;
    if (relayed.failed == Side::None) {
        if (res.chunked()) {
            ParsedBody src(up, up.native_handle(), ubuf, res, buf, conn.socket.native_handle());
            relayed = Pump(src, Side::Upstream, conn.stream, reply, sr, Side::Client);
            complete = src.Complete();
        } else {
            // A known length, or (with no length) everything until the upstream closes.
            std::optional<uint64_t> length;
            if (auto rest = res.content_length_remaining(); noBody || rest)
                length = noBody ? 0 : *rest;
            RawBody src(up, ubuf, length, buf, conn.socket.native_handle());
            relayed = Pump(src, Side::Upstream, conn.stream, reply, sr, Side::Client);
            complete = src.Complete() && length;
        }
    }
    if (relayed.failed != Side::None) {
        if (relayed.failed == Side::Upstream && relayed.ec != kClientGone)
            LogProxyError("upstream " + address + ": " + relayed.ec.message());
        ctx.CloseConnection();
        return false;
    }
    return complete && res.keep_alive() && ubuf.size() == 0;
}

}  // namespace

EdgeProxy::EdgeProxy(std::string address) : address_(std::move(address)) {
    size_t colon = address_.rfind(':');
    host_ = address_.substr(0, colon);
    port_ = colon == std::string::npos ? "80" : address_.substr(colon + 1);
    if (host_.size() >= 2 && host_.front() == '[')
        host_ = host_.substr(1, host_.size() - 2);
    error_code ec;
    auto ip = net::ip::make_address(host_, ec);
    if (!ec)
        endpoint_.emplace(ip,
                          static_cast<unsigned short>(std::strtoul(port_.c_str(), nullptr, 10)));
}

EdgeProxy::~EdgeProxy() = default;

void EdgeProxy::GetEdge(Context& ctx) {
    Forward(ctx, ctx.Param("path"));
}

void EdgeProxy::GetEdgeApi(Context& ctx) {
    Forward(ctx, "/edgezero" + ctx.Param("path"));
}

void EdgeProxy::Fallback(Context& ctx) {
    Forward(ctx, ctx.Path());
}

std::unique_ptr<EdgeProxy::Socket> EdgeProxy::takeConnection(bool allowIdle, bool& reused,
                                                             error_code& ec) {
    reused = false;
    if (allowIdle) {
        std::lock_guard lock(poolMutex_);
        while (!idle_.empty()) {
            auto s = std::move(idle_.back());
            idle_.pop_back();
            // An idle socket with anything to read was closed (or spoken to) by the upstream.
            pollfd p{s->native_handle(), POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 0) {
                reused = true;
                return s;
            }
        }
    }
    auto s = std::make_unique<Socket>(io_);
    if (endpoint_) {
        s->connect(*endpoint_, ec);
    } else {
        tcp::resolver resolver(io_);
        auto results = resolver.resolve(host_, port_, ec);
        if (!ec)
            net::connect(*s, results, ec);
    }
    if (ec)
        return nullptr;
    error_code ignored;
    s->set_option(tcp::no_delay(true), ignored);
    return s;
}

void EdgeProxy::giveBack(std::unique_ptr<Socket> socket) {
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kMaxIdle)
        idle_.push_back(std::move(socket));
}

void EdgeProxy::Forward(Context& ctx, const std::string& path) {
    ctx.PinHeader();  // a chunked body needs the parser converted below
    ConnectionState& conn = ctx.Connection();
    const RequestHeader& in = ctx.Request();
    const bool head = in.method() == bh::verb::head;
    const std::string upType(UpgradeType(in));
    bh::request<bh::buffer_body> out = BuildRequest(ctx, path, upType, address_);

    // The body is either still on the client socket (streamed below) or was already read.
    std::optional<std::string_view> held;
    std::optional<uint64_t> rawLength;                           // a body of known length
    std::optional<bh::request_parser<bh::buffer_body>> chunked;  // a chunked body
    if (ctx.BodyConsumed()) {
        auto b = ctx.Body();
        if (!b.ok()) {
            BadGateway(ctx, "read request body: " + b.error());
            return;
        }
        if (!b->empty()) {
            held = *b;
            out.content_length(held->size());
        }
    } else if (!conn.parser->is_done()) {
        if (conn.parser->chunked()) {
            out.erase(bh::field::content_length);
            out.chunked(true);
            chunked.emplace(std::move(*conn.parser));
            chunked->body_limit(boost::none);
        } else {
            rawLength = conn.parser->content_length_remaining().value_or(0);
            out.content_length(*rawLength);
        }
        ctx.SetBodyConsumed();
    }
    const bool streamed = rawLength || chunked;
    const bool hasBody = held || streamed;

    Buffer buf(new char[kPiece]);
    std::unique_ptr<Socket> up;
    boost::beast::flat_buffer ubuf;
    ubuf.reserve(4096);  // an answer header and a small body in one read
    std::optional<AnswerParser> res;
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        error_code ec;
        up = takeConnection(attempt == 0, reused, ec);
        if (!up) {
            if (streamed)
                ctx.CloseConnection();  // the unread body cannot be skipped any more
            BadGateway(ctx, "dial tcp " + address_ + ": connect: " + ec.message());
            return;
        }
        Outcome sent;
        bh::request_serializer<bh::buffer_body> sr{out};
        if (streamed) {
            // A client that waits for permission to send its body gets it now.
            if (in.version() >= 11 && IEquals(in[bh::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                net::write(conn.stream, net::buffer(kContinue.data(), kContinue.size()), ec);
            }
            if (chunked) {
                ParsedBody src(conn.stream, conn.socket.native_handle(), conn.buffer, *chunked,
                               buf.get());
                sent = Pump(src, Side::Client, *up, out, sr, Side::Upstream);
                conn.buffer.shrink_to_fit();
            } else {
                RawBody src(conn.stream, conn.buffer, rawLength, buf.get());
                sent = Pump(src, Side::Client, *up, out, sr, Side::Upstream);
            }
        } else {
            out.body().data = held ? const_cast<char*>(held->data()) : nullptr;
            out.body().size = held ? held->size() : 0;
            out.body().more = false;
            bh::write(*up, sr, ec);
            if (ec)
                sent = {Side::Upstream, ec};
        }
        bool started = false;
        ubuf.clear();
        if (sent.failed == Side::None)
            sent.ec = ReadAnswerHeader(*up, ubuf, res, head, started, conn.socket.native_handle());
        if (!sent.ec)
            break;
        if (sent.ec == kClientGone) {
            ctx.CloseConnection();  // nobody to answer
            return;
        }
        // The kept-alive socket was closed under us: once more on a fresh one, unless the
        // upstream may already have carried out a request that is not safe to repeat.
        const bool repeatable = sent.failed == Side::Upstream || in.method() == bh::verb::get ||
                                in.method() == bh::verb::head || in.method() == bh::verb::options ||
                                in.method() == bh::verb::trace;
        if (sent.failed != Side::Client && reused && !hasBody && !started && ubuf.size() == 0 &&
            attempt == 0 && repeatable)
            continue;
        if (streamed)
            ctx.CloseConnection();
        std::string where =
            sent.failed == Side::Client ? "read request body" : "upstream " + address_;
        BadGateway(ctx, where + ": " + sent.ec.message());
        return;
    }

    if (res->get().result_int() == 101) {
        SwitchProtocols(ctx, *res, *up, ubuf, upType);
        return;
    }
    if (RelayAnswer(ctx, *res, *up, ubuf, buf.get(), address_) && upType.empty())
        giveBack(std::move(up));
}

}  // namespace http
