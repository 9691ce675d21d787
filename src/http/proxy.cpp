#include "http/proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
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
#include <memory_resource>
#include <type_traits>
#include <vector>

#include "common/settings.hpp"
#include "http/answer_parser.hpp"
#include "http/connection.hpp"
#include "http/proxy_relay.hpp"
#include "http/util.hpp"

namespace bh = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace http {

// Literals are appended with their lengths ("..."sv): appending a C string is an out-of-line
// call that measures it first.
using namespace std::string_view_literals;

namespace {

// A path travels in its standard escaped form: segment characters and "/" stay as they are.
constexpr auto kPathChars = boost::urls::pchars + '/';

using relay::kClientGone;
using relay::Outcome;
using relay::Side;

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

// Calls fn with every value of the header `name`: a request's field set is searched, an
// answer's flat list is read through.
template <class Fields, class Name, class Fn>
void EachValue(const Fields& h, Name name, Fn fn) {
    if constexpr (requires { h.equal_range(name); }) {
        auto [it, end] = h.equal_range(name);
        for (; it != end; ++it) {
            fn(it->value());
        }
    } else {
        static_assert(std::is_same_v<Name, bh::field>);
        for (const auto& f : h) {
            if (f.name() == name) {
                fn(f.value());
            }
        }
    }
}

template <class Fields>
bool ConnectionNames(const Fields& h, std::string_view token) {
    bool found = false;
    EachValue(h, bh::field::connection, [&](std::string_view value) {
        for (auto t : bh::token_list(value)) {
            found = found || IEquals(t, token);
        }
    });
    return found;
}

// Appends the end-to-end headers as header lines: hop-by-hop ones, those that Connection
// names and those that skip() picks are left out.
template <class Fields, class Skip>
void AppendEndToEnd(const Fields& from, std::string& out, Skip skip) {
    // The names Connection lists: a few are compared in place; a longer list is sorted once,
    // so that a header of thousands of names and thousands of fields costs no more than its
    // reading (each field against each name would take seconds).
    std::array<std::string_view, 16> few;
    std::vector<std::string_view> many;
    size_t count = 0;
    EachValue(from, bh::field::connection, [&](std::string_view value) {
        for (auto t : bh::token_list(value)) {
            if (count < few.size()) {
                few[count++] = t;
                continue;
            }
            if (many.empty()) {
                many.assign(few.begin(), few.end());
            }
            many.push_back(t);
        }
    });
    const boost::beast::iless less;
    std::sort(many.begin(), many.end(), less);
    auto listed = [&](std::string_view name) {
        if (!many.empty()) {
            return std::binary_search(many.begin(), many.end(), name, less);
        }
        for (size_t i = 0; i < count; ++i) {
            if (IEquals(few[i], name)) {
                return true;
            }
        }
        return false;
    };
    for (const auto& f : from) {
        if (!IsHopByHop(f.name()) && !skip(f) && !listed(f.name_string())) {
            AppendField(out, f.name_string(), f.value());
        }
    }
}

// The protocol a request asks to switch to ("" when it asks for none).
std::string_view UpgradeType(const bh::fields& h) {
    if (!ConnectionNames(h, "upgrade")) {
        return {};
    }
    return h[bh::field::upgrade];
}

bool ClientKeepAlive(const RequestHeader& in) {
    if (ConnectionNames(in, "close")) {
        return false;
    }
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

// The answer's header fields are laid out in an arena of the exchange, which starts in a block
// of the thread's read-buffer store: a common answer's fields cost no allocation of their own,
// and all of them go at once with the exchange (or with an interim answer). A larger header (up
// to the header limit) takes the rest from the heap, released with them as well.
struct StoreBlock {
    void* bytes = BlockStore::Take(BlockStore::kBlockSize);
    StoreBlock() = default;
    StoreBlock(const StoreBlock&) = delete;
    StoreBlock& operator=(const StoreBlock&) = delete;
    ~StoreBlock() { BlockStore::Give(bytes, BlockStore::kBlockSize); }
};

}  // namespace

// What one forwarded request carries from its start to its answer (and across a suspension):
// the outgoing header, where the body comes from, and the upstream connection.
struct ProxyExchange {
    std::string request;  // the header, with the body's framing and the closing empty line
    bool head = false;
    std::string upType;                 // the protocol the client asks to switch to
    bool held = false;                  // the body was read before (Context::Body())
    std::optional<uint64_t> rawLength;  // a body of known length
    std::optional<bh::request_parser<bh::buffer_body>> chunked;  // a chunked body
    relay::PieceBuffer buf;
    std::unique_ptr<UpstreamPool::Socket> up;
    // The upstream's bytes read and not yet relayed: a header, or a chunk line or trailer, at
    // most (a longer one fails the relay).
    ReadBuffer ubuf{kReadBufferLimit};
    StoreBlock arenaBlock;
    std::pmr::monotonic_buffer_resource arena{arenaBlock.bytes, BlockStore::kBlockSize};
    std::optional<AnswerParser> res;  // (after the arena: it goes first)
    int attempt = 0;
    bool reused = false;  // up came from the pool

    bool Streamed() const { return rawLength || chunked; }
};

namespace {

// An answer header and a small body in one read.
constexpr size_t kAnswerRead = BlockStore::kBlockSize;

// Reads the upstream's answer header; interim answers (100 Continue, 103) are dropped. What
// is there is read first, without waiting; the wait ends early when the client hangs up (or
// the engine shuts its side down).
error_code ReadAnswerHeader(ProxyExchange& x, bool& started, int client) {
    ReadBuffer& b = x.ubuf;
    for (int i = 0; i < 8; ++i) {
        x.res.reset();
        x.arena.release();  // an interim answer's fields are not needed any more
        x.res.emplace(&x.arena, x.head, kHeaderLimit);
        size_t used = 0;
        for (bool needMore = b.size() == 0; !x.res->HeaderDone(); needMore = true) {
            if (needMore) {
                auto space = b.prepare(kAnswerRead);
                size_t n = 0;
                error_code ec =
                    relay::ReadSome(x.up->native_handle(), static_cast<char*>(space.data()),
                                    space.size(), client, n);
                if (ec == net::error::eof) {
                    return b.size() > 0 ? bh::error::partial_message : bh::error::end_of_stream;
                }
                if (ec) {
                    return ec;
                }
                b.commit(n);
            }
            error_code ec;
            const auto bytes = b.data();
            used = x.res->Put({static_cast<const char*>(bytes.data()), bytes.size()}, ec);
            if (ec) {
                return ec;
            }
        }
        b.consume(used);
        started = true;
        const unsigned status = x.res->Status();
        if (status / 100 != 1 || status == 101) {
            return {};
        }
    }
    return bh::error::bad_status;
}

// The outgoing request header: same method, the path in its escaped form with the raw
// query, the end-to-end headers, X-Forwarded-For extended by the client's address; the
// body's framing is added by the caller, before the closing empty line.
std::string BuildRequest(Context& ctx, const std::string& path, std::string_view upType,
                         const std::string& address) {
    const RequestHeader& in = ctx.Request();
    std::string out;
    out.reserve(512 + in.method_string().size() + path.size() + ctx.RawQuery().size());
    out += in.method_string();
    out += ' ';
    out += boost::urls::encode(path.empty() ? "/" : path, kPathChars);
    if (!ctx.RawQuery().empty()) {
        out += '?';
        out += ctx.RawQuery();
    }
    out += " HTTP/1.1\r\n"sv;
    const std::string client = ctx.RemoteAddress();
    AppendEndToEnd(in, out, [&](const auto& f) {
        return f.name() == bh::field::content_length ||
               (!client.empty() && IEquals(f.name_string(), "X-Forwarded-For"));
    });
    if (!client.empty()) {
        out += "X-Forwarded-For: "sv;
        EachValue(in, std::string_view("X-Forwarded-For"), [&](std::string_view value) {
            out += value;
            out += ", "sv;
        });
        out += client;
        out += "\r\n"sv;
    }
    if (in.find(bh::field::host) == in.end()) {
        AppendField(out, "Host", address);
    }
    if (!upType.empty()) {
        AppendField(out, "Connection", "Upgrade");
        AppendField(out, "Upgrade", upType);
    }
    return out;
}

// The upstream switched protocols: the 101 goes to the client with all its headers, then
// the two connections are joined both ways. The engine closes the client socket afterwards.
void SwitchProtocols(Context& ctx, const AnswerParser& res, tcp::socket& up, ReadBuffer& ubuf,
                     const std::string& upType) {
    ConnectionState& conn = ctx.Connection();
    std::string_view answerType = res.Value(bh::field::upgrade);
    if (upType.empty() || !IEquals(answerType, upType)) {
        BadGateway(ctx, "backend tried to switch protocol \"" + std::string(answerType) +
                            "\" when \"" + upType + "\" was requested");
        return;
    }
    bh::response<bh::empty_body> sw{bh::status::switching_protocols, ctx.Request().version()};
    ctx.FillHeaders(sw);
    if (res.Has(bh::field::date)) {
        sw.erase(bh::field::date);
    }
    for (const auto& f : res.Fields()) {  // a switch keeps Connection and Upgrade
        sw.insert(f.name_string(), f.value());
    }
    ctx.MarkDetached();
    ctx.MarkWritten();
    bh::response_serializer<bh::empty_body> sr{sw};
    error_code ec;
    bh::write_header(conn.stream, sr, ec);
    if (!ec) {
        relay::Join(conn.stream, conn.buffer, up, ubuf);
    }
}

// Copies the answer to the client, its body piece by piece. True when the exchange ended
// cleanly and the upstream socket may carry another one.
bool RelayAnswer(Context& ctx, AnswerParser& res, tcp::socket& up, ReadBuffer& ubuf,
                 relay::PieceBuffer& buf, const std::string& address) {
    ConnectionState& conn = ctx.Connection();
    const RequestHeader& in = ctx.Request();
    const unsigned status = res.Status();
    const bool head = in.method() == bh::verb::head;
    const bool noBody = head || status / 100 == 1 || status == 204 || status == 304;
    bool keep = ClientKeepAlive(in) && ctx.KeepConnection();
    std::optional<uint64_t> length;  // of the body relayed (unset: chunked or until close)
    bool chunked = false;
    if (noBody) {
        length = 0;
    } else if (auto known = res.ContentLength()) {
        length = *known;
    } else if (in.version() >= 11) {
        chunked = true;
    } else {
        keep = false;  // the end of the body is the end of the connection
    }

    std::string header;
    header.reserve(512);
    header += in.version() >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    header += std::to_string(status);
    header += ' ';
    if (bh::int_to_status(status) == bh::status::unknown) {
        header += res.Reason();
    } else {
        header += bh::obsolete_reason(static_cast<bh::status>(status));
    }
    header += "\r\n"sv;
    // The date (unless the upstream gave one), headers that layers set, a saved session's
    // cookie.
    ctx.AppendOwnHeaders(header, !res.Has(bh::field::date));
    AppendEndToEnd(res.Fields(), header,
                   [](const auto& f) { return f.name() == bh::field::content_length; });
    if (noBody) {
        // What a body would have been: the upstream's word for it.
        EachValue(res.Fields(), bh::field::content_length,
                  [&](std::string_view value) { AppendField(header, "Content-Length", value); });
    } else if (length) {
        AppendField(header, "Content-Length", std::to_string(*length));
    } else if (chunked) {
        AppendField(header, "Transfer-Encoding", "chunked");
    }
    if (in.version() >= 11 && !keep) {
        AppendField(header, "Connection", "close");
    } else if (in.version() < 11 && keep) {
        AppendField(header, "Connection", "keep-alive");
    }
    header += "\r\n"sv;
    if (!keep) {
        ctx.CloseConnection();
    }

    ctx.MarkWritten();
    relay::Sender<ClientStream> out(conn.stream, header, chunked);
    Outcome relayed;
    if (!noBody && ubuf.size() == 0 && !res.BodyDone()) {
        // The body has not arrived yet (an event stream, a slow answer): the header goes
        // out now, on its own.
        if (error_code ec = out.Send({nullptr, 0, true})) {
            relayed = {Side::Client, ec};
        }
    }
    bool complete = false;
    if (relayed.failed == Side::None) {
        const int client = conn.socket.native_handle();
        if (res.Chunked()) {
            relay::ParsedBody src(up, up.native_handle(), ubuf, res.Chunks(), buf, client);
            relayed = relay::Pump(src, Side::Upstream, out, Side::Client);
            complete = src.Complete();
        } else {
            // A known length, or (with no length) everything until the upstream closes.
            std::optional<uint64_t> rest;
            if (auto length = res.ContentLength(); noBody || length) {
                rest = noBody ? 0 : *length;
            }
            relay::RawBody src(up, ubuf, rest, buf, client);
            relayed = relay::Pump(src, Side::Upstream, out, Side::Client);
            complete = src.Complete() && rest;
        }
    }
    if (relayed.failed != Side::None) {
        if (relayed.failed == Side::Upstream && relayed.ec != kClientGone) {
            LogProxyError("upstream " + address + ": " + relayed.ec.message());
        }
        ctx.CloseConnection();
        return false;
    }
    return complete && res.KeepAlive() && ubuf.size() == 0;
}

// "host:port" or "[v6]:port" split in two: port 80 when none is written, -1 (refused by the dial)
// when it is no port number.
std::pair<std::string, int64_t> SplitAddress(const std::string& address) {
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int64_t port = 80;
    if (colon != std::string::npos) {
        auto parsed = common::ParsePort(address, true);
        port = parsed ? *parsed : -1;
    }
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, port};
}

UpstreamPool PoolFor(const std::string& address, std::chrono::milliseconds idleLimit,
                     std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds writeTimeout) {
    auto [host, port] = SplitAddress(address);
    return UpstreamPool(std::move(host), port, idleLimit, connectTimeout, writeTimeout);
}

}  // namespace

EdgeProxy::EdgeProxy(std::string address, std::chrono::milliseconds poolIdleLimit,
                     std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds writeTimeout)
    : address_(std::move(address)),
      pool_(PoolFor(address_, poolIdleLimit, connectTimeout, writeTimeout)) {}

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

size_t EdgeProxy::IdleConnections() {
    return pool_.IdleCount();
}

void EdgeProxy::Forward(Context& ctx, const std::string& path) {
    ConnectionState& conn = ctx.Connection();
    if (!ctx.BodyConsumed() && conn.parser && !conn.parser->is_done() && conn.parser->chunked()) {
        ctx.PinHeader();  // the parser is converted below to stream the chunked body
    }
    const RequestHeader& in = ctx.Request();
    auto x = std::make_shared<ProxyExchange>();
    x->head = in.method() == bh::verb::head;
    x->upType = UpgradeType(in);
    x->request = BuildRequest(ctx, path, x->upType, address_);

    // The body is either still on the client socket (streamed below) or was already read.
    if (ctx.BodyConsumed()) {
        auto b = ctx.Body();
        if (!b.ok()) {
            BadGateway(ctx, "read request body: " + b.error());
            return;
        }
        if (!b->empty()) {
            x->held = true;
            AppendField(x->request, "Content-Length", std::to_string(b->size()));
        } else if (in.find(bh::field::content_length) != in.end()) {
            AppendField(x->request, "Content-Length", "0");
        }
    } else if (!conn.parser->is_done()) {
        if (conn.parser->chunked()) {
            AppendField(x->request, "Transfer-Encoding", "chunked");
            x->chunked.emplace(std::move(*conn.parser));
            x->chunked->body_limit(boost::none);
        } else {
            x->rawLength = conn.parser->content_length_remaining().value_or(0);
            AppendField(x->request, "Content-Length", std::to_string(*x->rawLength));
        }
        ctx.SetBodyConsumed();
    } else if (in.find(bh::field::content_length) != in.end()) {
        AppendField(x->request, "Content-Length", "0");
    }
    x->request += "\r\n"sv;
    x->ubuf.reserve(kAnswerRead);

    if (!SendRequest(ctx, *x)) {
        return;
    }
    // A plain request waits for its answer in the engine's event set, without holding a
    // worker; one that streams its body or switches protocols stays on its worker.
    if (x->upType.empty() && !x->Streamed()) {
        ctx.Suspend(x->up->native_handle(), [this, x](Context& c) { FinishExchange(c, *x); });
        return;
    }
    FinishExchange(ctx, *x);
}

bool EdgeProxy::SendRequest(Context& ctx, ProxyExchange& x) {
    ConnectionState& conn = ctx.Connection();
    const RequestHeader& in = ctx.Request();
    for (;;) {
        std::string dialError;
        x.up = pool_.Take(x.attempt == 0, x.reused, dialError);
        if (!x.up) {
            if (x.Streamed()) {
                ctx.CloseConnection();  // the unread body cannot be skipped any more
            }
            BadGateway(ctx, dialError);
            return false;
        }
        x.ubuf.clear();
        Outcome sent;
        TimedWriter upstream(x.up->native_handle(), pool_.WriteLimit());
        relay::Sender<TimedWriter> to(upstream, x.request, x.chunked.has_value());
        if (x.Streamed()) {
            // A client that waits for permission to send its body gets it now.
            if (in.version() >= 11 && IEquals(in[bh::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                error_code ignored;  // a client gone is found by the body's first read
                net::write(conn.stream, net::buffer(kContinue.data(), kContinue.size()), ignored);
            }
            if (x.chunked) {
                relay::ParsedBody src(conn.stream, conn.socket.native_handle(), conn.buffer,
                                      *x.chunked, x.buf);
                sent = relay::Pump(src, Side::Client, to, Side::Upstream);
                conn.buffer.shrink_to_fit();
            } else {
                relay::RawBody src(conn.stream, conn.buffer, x.rawLength, x.buf);
                sent = relay::Pump(src, Side::Client, to, Side::Upstream);
            }
        } else {
            std::string_view body;
            if (x.held) {
                body = *ctx.Body();  // read before, kept by the context
            }
            if (error_code failed = to.Send({body.data(), body.size(), false})) {
                sent = {Side::Upstream, failed};
            }
        }
        if (sent.failed == Side::None) {
            return true;
        }
        if (!Retry(ctx, x, sent, false)) {
            return false;
        }
    }
}

bool EdgeProxy::Retry(Context& ctx, ProxyExchange& x, const relay::Outcome& failed, bool started) {
    if (failed.ec == kClientGone) {
        ctx.CloseConnection();  // nobody to answer
        return false;
    }
    // The kept-alive socket was closed under us before any byte of an answer: once more on a
    // fresh one, when the body (if any) is still at hand and the upstream cannot have carried
    // out a request that is not safe to repeat (it failed while being sent, or the method is
    // idempotent).
    const auto method = ctx.Request().method();
    const bool repeatable = failed.failed == Side::Upstream || method == bh::verb::get ||
                            method == bh::verb::head || method == bh::verb::options ||
                            method == bh::verb::trace || method == bh::verb::put ||
                            method == bh::verb::delete_;
    if (failed.failed != Side::Client && x.reused && !x.Streamed() && !started &&
        x.ubuf.size() == 0 && x.attempt == 0 && repeatable) {
        ++x.attempt;
        return true;
    }
    if (x.Streamed()) {
        ctx.CloseConnection();
    }
    std::string where =
        failed.failed == Side::Client ? "read request body" : "upstream " + address_;
    BadGateway(ctx, where + ": " + failed.ec.message());
    return false;
}

void EdgeProxy::FinishExchange(Context& ctx, ProxyExchange& x) {
    for (;;) {
        bool started = false;
        error_code ec = ReadAnswerHeader(x, started, ctx.Connection().socket.native_handle());
        if (!ec) {
            break;
        }
        if (!Retry(ctx, x, {Side::None, ec}, started) || !SendRequest(ctx, x)) {
            return;
        }
    }
    if (x.res->Status() == 101) {
        SwitchProtocols(ctx, *x.res, *x.up, x.ubuf, x.upType);
        return;
    }
    if (RelayAnswer(ctx, *x.res, *x.up, x.ubuf, x.buf, address_) && x.upType.empty()) {
        pool_.GiveBack(std::move(x.up));
    }
}

}  // namespace http
