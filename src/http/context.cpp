/*
 * Carries one request through its handlers. The constructor splits the target into path and query.
 * Accessors read the parsed header, or a pinned copy once Body has moved the header parser into a
 * body parser. Body reads the body at most once. Send, SendFile, BeginStream and UpgradeWebSocket
 * write the answer to the connection's ClientStream. Handler headers gather in headers_ beside a
 * span of static headers masked by staticRemoved_, and FillHeaders or AppendOwnHeaders emit them
 * with Date and a saved session cookie. Run and Next walk the route's handler chain, and Suspend
 * cuts the chain short.
 */
#include "http/context.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>

#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/util.hpp"

namespace bh = boost::beast::http;
namespace net = boost::asio;

namespace http {

// Literals are appended with their lengths ("..."sv): appending a C string is an out-of-line
// call that measures it first.
using namespace std::string_view_literals;

namespace {

// The Date header, formatted once per second per thread.
const std::string& CurrentDate() {
    // thread_local needs no lock; each thread formats the date again only when the second changes.
    thread_local std::string cached;
    thread_local std::time_t cachedAt = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cached = HttpDate(std::chrono::system_clock::from_time_t(now));
        cachedAt = now;
    }
    return cached;
}

// Param returns a reference, so a missing name needs an object that outlives the call.
const std::string kEmpty;

// Header names that Beast merges with what the engine sets (framing, the content type, the
// connection's fate): an answer whose handler set one goes through Beast's serializer.
bool EngineSetsHeader(std::string_view name) {
    // Compared without regard to case, as header names are.
    return IEquals(name, "Content-Type") || IEquals(name, "Content-Length") ||
           IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection");
}

// Browsers send some characters raw that the strict URL grammar wants escaped ("{", "}", "|",
// "^", "`" and UTF-8 bytes in the query, "|" and "^" in the path). They are escaped here, the
// way a lenient server reads them; a malformed "%" escape still fails the parse.
std::string EscapeRawCharacters(std::string_view target) {
    // '%' is kept so that existing escapes stay as they are. Every other byte is encoded one by
    // one: '|' becomes "%7C", and each byte of a UTF-8 sequence gets its own escape.
    static constexpr auto kKeep = boost::urls::pchars + '/' + '?' + '%';
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Each escape adds two characters, so the extra 16 leave room for eight of them before the
    // string grows.
    out.reserve(target.size() + 16);
    for (char c : target) {
        if (kKeep(c)) {
            out += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace

// A fast path that avoids the URL parser when every character is plain. Any '%' returns false, so
// escapes go through the full parser. Only the first '?' splits the target: "/a?b=1?c" gives path
// "/a" and query "b=1?c".
bool SplitPlainTarget(std::string_view target, std::string_view& path, std::string_view& query) {
    // pchar without pct-encoded: unreserved, sub-delims, ":" and "@"; "/" joins segments, and
    // the query also takes "?".
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (unsigned char c :
             std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789-._~!$&'()*+,;=:@/")) {
            plain[c] = true;
        }
        return plain;
    }();
    // The origin form begins with "/"; any other target goes to the full parser.
    if (target.empty() || target[0] != '/') {
        return false;
    }
    size_t mark = target.size();  // the first "?"
    for (size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        if (c == '?') {
            mark = std::min(mark, i);
        } else if (!kPlain[c]) {
            return false;
        }
    }
    path = target.substr(0, mark);
    // "/a?" gives an empty query, the same as a target without '?'.
    query = mark == target.size() ? std::string_view() : target.substr(mark + 1);
    return true;
}

Context::Context(ConnectionState& conn, const SessionCodec* codec, size_t bodyLimit)
    : conn_(conn), codec_(codec), bodyLimit_(bodyLimit) {
    // Read first, while conn_.parser still holds the header.
    clientKeepAlive_ = conn_.parser->keep_alive();
    std::string_view target = Target();
    std::string_view plainPath;
    std::string_view plainQuery;
    if (SplitPlainTarget(target, plainPath, plainQuery)) {
        path_ = plainPath;
        rawQuery_ = plainQuery;
        return;
    }
    auto parsed = boost::urls::parse_origin_form(target);
    // A second try on an escaped copy. escapedTarget_ is kept because rawQuery_ views into it and
    // QueryOpt parses it again.
    if (!parsed) {
        escapedTarget_ = EscapeRawCharacters(target);
        parsed = boost::urls::parse_origin_form(escapedTarget_);
    }
    if (!parsed) {
        // An unparsable target leaves path_ empty and only flags the request.
        targetValid_ = false;
        return;
    }
    path_ = std::string(parsed->path());
    // An empty path is read as the root.
    if (path_.empty()) {
        path_ = "/";
    }
    rawQuery_ = std::string_view(parsed->encoded_query());
}

Context::~Context() = default;

const RequestHeader& Context::Request() const {
    // Once Body has moved the header parser away, conn_.parser no longer answers for the header,
    // so the copy does.
    if (headerCopy_) {
        return *headerCopy_;
    }
    return conn_.parser->get();
}

void Context::PinHeader() {
    if (!headerCopy_) {
        headerCopy_.emplace(conn_.parser->get());
    }
}

std::string_view Context::Method() const {
    return Request().method_string();
}

std::string_view Context::Target() const {
    return Request().target();
}

std::optional<std::string> Context::QueryOpt(std::string_view name) const {
    if (rawQuery_.empty()) {
        return std::nullopt;
    }
    // Parses on every call. escapedTarget_ is non-empty only when the raw target failed to parse.
    auto parsed =
        boost::urls::parse_origin_form(escapedTarget_.empty() ? Target() : escapedTarget_);
    if (!parsed) {
        return std::nullopt;
    }
    // "+" reads as a space, as browsers encode forms.
    for (auto param : parsed->params(boost::urls::encoding_opts(true))) {
        if (param.key == name) {
            // A key without '=' gives "". With duplicate keys, the first one wins.
            return std::string(param.has_value ? param.value : "");
        }
    }
    return std::nullopt;
}

std::string Context::Query(std::string_view name) const {
    return QueryOpt(name).value_or("");
}

std::string_view Context::Header(std::string_view name) const {
    auto it = Request().find(name);
    if (it == Request().end()) {
        return {};
    }
    return it->value();
}

const std::string& Context::Param(std::string_view name) const {
    auto it = params_.find(std::string(name));
    return it == params_.end() ? kEmpty : it->second;
}

std::string Context::RemoteAddress() const {
    return conn_.address;
}

bool Context::ExpectsContinue() const {
    // An HTTP/1.0 request never gets a 100 Continue, whatever its Expect header says.
    return Request().version() >= 11 && IEquals(Header("Expect"), "100-continue");
}

common::Result<std::string_view> Context::Body() {
    // A stored error comes first, then the stored body, and only then the one-time read.
    if (bodyError_) {
        return common::Fail(*bodyError_);  // a failed read stays failed
    }
    if (body_) {
        return std::string_view(*body_);
    }
    if (bodyConsumed_) {
        return common::Fail("request body already consumed");
    }
    bodyConsumed_ = true;
    // Pinned before the parser is moved at the body read, so Request() keeps working afterwards.
    PinHeader();
    if (conn_.parser->is_done()) {
        body_.emplace();
        return std::string_view(*body_);
    }
    // The declared length is checked here rather than when the header is read, so that the
    // proxy can stream bodies of any size.
    if (auto length = conn_.parser->content_length(); length && *length > bodyLimit_) {
        // The unread body is still on the socket and would be parsed as the next request, so the
        // connection must close.
        keepConnection_ = false;
        bodyError_ = "http: request body too large";
        return common::Fail(*bodyError_);
    }
    if (ExpectsContinue() && !bodyWritten_) {
        // The client waits for this before it sends the body.
        boost::system::error_code ec;
        // The error is ignored; a broken connection shows up in the body read that follows.
        net::write(conn_.stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                   ec);
    }
    // Moving the header parser into a string_body parser keeps the parsed header and goes on with
    // the body. conn_.parser is left moved-from.
    bh::request_parser<bh::string_body> parser(std::move(*conn_.parser));
    parser.body_limit(bodyLimit_);
    boost::system::error_code ec;
    // A body read whole must arrive within the body deadline (a slow sender holds a thread).
    conn_.stream.SetReadDeadline(Clock::now() + conn_.bodyTimeout);
    bh::read(conn_.stream, conn_.buffer, parser, ec);
    // Reset so that later reads, such as the next request's header, are not bound by this
    // deadline.
    conn_.stream.SetReadDeadline(Clock::time_point::max());
    if (ec) {
        keepConnection_ = false;
        // The parser's body_limit error gets the same text as the declared-length check, so both
        // cases read alike.
        bodyError_ = ec == bh::error::body_limit ? "http: request body too large" : ec.message();
        return common::Fail(*bodyError_);
    }
    body_.emplace(std::move(parser.get().body()));
    return std::string_view(*body_);
}

Session& Context::GetSession() {
    // Parsed once, on first use. Without a valid cookie, the session stays empty.
    if (!session_) {
        session_.emplace();
        std::string_view cookies = Header("Cookie");
        // Cookie: a=b; mysession=...; c=d
        while (!cookies.empty()) {
            size_t semi = cookies.find(';');
            std::string_view item = cookies.substr(0, semi);
            cookies =
                semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
            // Drops the spaces after each ';'. The name must then match exactly, because trailing
            // spaces are not removed.
            while (!item.empty() && item.front() == ' ') {
                item.remove_prefix(1);
            }
            size_t eq = item.find('=');
            if (eq == std::string_view::npos || item.substr(0, eq) != kSessionCookie) {
                continue;
            }
            std::string_view value = item.substr(eq + 1);
            // A quoted value is read without its quotes.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            auto values = codec_->Decode(value, std::chrono::system_clock::now());
            if (values) {
                session_.emplace(std::move(*values));
            } else {
                // Logs only why the cookie was refused, never its value.
                std::fprintf(stderr, "%s session cookie refused: %s\n", LogTimestamp().c_str(),
                             value.size() > 4096 ? "too long" : "invalid or expired");
            }
            // Only the first cookie with the session name is tried, whether or not it decodes.
            break;
        }
    }
    return *session_;
}

void Context::Next() {
    // A handler that calls Next runs the rest of the chain inside its own call. When it returns,
    // index_ is past the end, so the outer loop runs nothing twice. aborted_ stops the walk after
    // the current handler.
    ++index_;
    while (chain_ != nullptr && index_ < static_cast<long>(chain_->size()) && !aborted_) {
        (*chain_)[static_cast<size_t>(index_)](*this);
        ++index_;
    }
}

void Context::AddError(ErrorKind kind, std::string message, std::optional<int> apiCode) {
    errors_.push_back(RecordedError{kind, std::move(message), apiCode});
}

void Context::PushHeader(std::string_view name, std::string_view value) {
    if (headers_.capacity() == 0) {
        // Reserved on the first push only.
        headers_.reserve(kHeadersReserved);  // one allocation for an answer's few headers
    }
    headers_.emplace_back(std::string(name), std::string(value));
}

void Context::SetHeader(std::string_view name, std::string_view value) {
    // Replaces a name in both sets: own headers are erased, and a static header i is hidden by
    // setting bit i of staticRemoved_.
    std::erase_if(headers_, [&](const auto& h) { return IEquals(h.first, name); });
    for (size_t i = 0; i < staticHeaders_.size(); ++i) {
        if (IEquals(staticHeaders_[i].name, name)) {
            staticRemoved_ |= uint64_t{1} << i;
        }
    }
    PushHeader(name, value);
}

void Context::SetStaticHeaders(std::span<const StaticHeader> headers) {
    // At most 64 static headers, one per bit of the mask.
    staticHeaders_ = headers.first(std::min<size_t>(headers.size(), 64));
    staticRemoved_ = 0;
    // Own headers that share a name with a static header are dropped, so each name comes from one
    // set only.
    if (!headers_.empty()) {
        std::erase_if(headers_, [&](const auto& h) {
            return std::any_of(staticHeaders_.begin(), staticHeaders_.end(),
                               [&](const StaticHeader& s) { return IEquals(s.name, h.first); });
        });
    }
}

void Context::AddHeader(std::string_view name, std::string_view value) {
    PushHeader(name, value);
}

void Context::WriteHeaderNow(int status) {
    // Only the first call counts. It records the status and writes nothing yet.
    if (!headerSent_) {
        pendingStatus_ = status;
        headerSent_ = true;
    }
}

void Context::FillHeaders(bh::fields& out) {
    // set replaces any Date; insert keeps duplicate names, such as several Set-Cookie headers.
    out.set(bh::field::date, CurrentDate());
    ForEachHeader([&](std::string_view n, std::string_view v) { out.insert(n, v); });
    if (session_ && session_->Saved()) {
        out.insert(bh::field::set_cookie,
                   codec_->SetCookieHeader(session_->Values(), std::chrono::system_clock::now()));
    }
}

void Context::AppendOwnHeaders(std::string& out, bool withDate) {
    if (withDate) {
        AppendField(out, "Date", CurrentDate());
    }
    ForEachHeader([&](std::string_view n, std::string_view v) { AppendField(out, n, v); });
    if (session_ && session_->Saved()) {
        AppendField(out, "Set-Cookie",
                    codec_->SetCookieHeader(session_->Values(), std::chrono::system_clock::now()));
    }
}

void Context::Send(int status, std::string_view contentType, std::string_view body) {
    // A second answer to the same request is ignored.
    if (bodyWritten_) {
        return;
    }
    // A status recorded by WriteHeaderNow overrides the one passed here.
    if (pendingStatus_ != 0 && headerSent_) {
        status = pendingStatus_;
    }
    const auto& req = Request();
    // The connection stays open only when both the engine and the client allow it.
    bool keep = keepConnection_ && clientKeepAlive_;
    if (req.method() == bh::verb::head) {
        bh::response<bh::empty_body> res{static_cast<bh::status>(status), req.version()};
        FillHeaders(res);
        if (!contentType.empty()) {
            res.set(bh::field::content_type, contentType);
        }
        // The length GET would have; answers that never have a body carry none.
        if (status >= 200 && status != 204 && status != 304) {
            res.content_length(body.size());
        }
        res.keep_alive(keep);
        bh::response_serializer<bh::empty_body> sr{res};
        MarkWritten();
        bh::write_header(conn_.stream, sr);
    } else if (status >= 200 && status != 204 && status != 304 &&
               !AnyHeader([](std::string_view name) { return EngineSetsHeader(name); })) {
        // The common answer, written as Beast would write it, without building a message.
        thread_local std::string head;
        head.clear();
        const unsigned version = req.version();
        head += "HTTP/"sv;
        // Beast stores the version as 10 * major + minor: 11 gives "1.1", and 10 gives "1.0".
        head += static_cast<char>('0' + version / 10 % 10);
        head += '.';
        head += static_cast<char>('0' + version % 10);
        head += ' ';
        head += std::to_string(status);
        head += ' ';
        head += bh::obsolete_reason(static_cast<bh::status>(status));
        head += "\r\n"sv;
        AppendOwnHeaders(head, true);
        if (!contentType.empty()) {
            AppendField(head, "Content-Type", contentType);
        }
        AppendField(head, "Content-Length", std::to_string(body.size()));
        // HTTP/1.0 closes by default and HTTP/1.1 keeps alive by default. The header appears only
        // when the answer differs from the default.
        if (version < 11 && keep) {
            AppendField(head, "Connection", "keep-alive");
        } else if (version >= 11 && !keep) {
            AppendField(head, "Connection", "close");
        }
        head += "\r\n"sv;
        MarkWritten();
        // Header and body go out in one gather write, which ClientStream sends with sendmsg.
        const std::array<net::const_buffer, 2> pieces{net::buffer(head), net::buffer(body)};
        net::write(conn_.stream, pieces);  // throws on failure, as Beast's write does
    } else {
        bh::response<bh::string_body> res{static_cast<bh::status>(status), req.version()};
        FillHeaders(res);
        if (!contentType.empty()) {
            res.set(bh::field::content_type, contentType);
        }
        res.body().assign(body);
        // prepare_payload sets Content-Length from the body.
        res.prepare_payload();
        res.keep_alive(keep);
        MarkWritten();
        bh::write(conn_.stream, res);
    }
    if (!keep) {
        keepConnection_ = false;
    }
}

void Context::Redirect(int status, std::string_view location) {
    SetHeader("Location", location);
    std::string body;
    // Only a GET gets the small link body; other methods answer with an empty body and no content
    // type.
    if (Request().method() == bh::verb::get) {
        body = "<a href=\"" + std::string(location) + "\">" +
               std::string(bh::obsolete_reason(static_cast<bh::status>(status))) + "</a>.\n\n";
    }
    Send(status, body.empty() ? "" : "text/html; charset=utf-8", std::move(body));
}

void Context::SendFile(int status, std::string_view contentType, int fd, uint64_t offset,
                       uint64_t length) {
    const auto& req = Request();
    bool keep = keepConnection_ && clientKeepAlive_;
    bh::response<bh::empty_body> res{static_cast<bh::status>(status), req.version()};
    FillHeaders(res);
    if (!contentType.empty()) {
        res.set(bh::field::content_type, contentType);
    }
    res.content_length(length);
    res.keep_alive(keep);
    bh::response_serializer<bh::empty_body> sr{res};
    MarkWritten();
    const bool head = req.method() == bh::verb::head;
    // MSG_MORE lets the header share a packet with the first file bytes. It is cleared on both
    // paths, so later writes are not held back.
    conn_.stream.SetMoreFollows(!head && length > 0);
    try {
        bh::write_header(conn_.stream, sr);
    } catch (...) {
        conn_.stream.SetMoreFollows(false);
        throw;
    }
    conn_.stream.SetMoreFollows(false);
    if (!keep) {
        keepConnection_ = false;
    }
    if (head) {
        return;
    }
    off_t pos = static_cast<off_t>(offset);
    uint64_t left = length;
    while (left > 0) {
        ssize_t n =
            ::sendfile(conn_.socket.native_handle(), fd, &pos, std::min<uint64_t>(left, 1 << 30));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Content-Length has already promised length bytes, so a short answer leaves the
        // connection unusable.
        if (n <= 0) {
            // The file shrank or the client went away: the answer cannot be completed.
            keepConnection_ = false;
            if (n < 0) {
                // The socket's send time-out: the client accepted nothing for the write limit.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    throw boost::system::system_error(net::error::timed_out);
                }
                throw boost::system::system_error(
                    boost::system::error_code(errno, boost::system::system_category()));
            }
            return;
        }
        left -= static_cast<uint64_t>(n);
    }
}

namespace {

// Writes a streamed body: each piece becomes a chunk under HTTP/1.1, or raw bytes under HTTP/1.0,
// where closing the connection ends the body. After one failed write, every later call reports
// failure.
class ChunkedStream : public ResponseStream {
  public:
    ChunkedStream(ClientStream& stream, bool chunked)
        : stream_(stream), socket_(stream.Socket()), chunked_(chunked) {}
    bool Write(std::string_view piece) override {
        if (gone_) {
            return false;
        }
        if (piece.empty()) {
            // Under chunked encoding, a zero-size chunk would end the body, so empty pieces are
            // skipped.
            return true;
        }
        boost::system::error_code ec;
        if (chunked_) {
            net::write(stream_, bh::make_chunk(net::buffer(piece.data(), piece.size())), ec);
        } else {
            net::write(stream_, net::buffer(piece.data(), piece.size()), ec);
        }
        if (ec) {
            gone_ = true;
        }
        return !gone_;
    }
    bool ClientGone() override {
        if (gone_) {
            return true;
        }
        // A zero timeout only looks. Readable data alone does not count as gone; a hang-up, an
        // error or the peer's shutdown does.
        pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) {
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                gone_ = true;
            }
        }
        return gone_;
    }
    void Finish() override {
        if (finished_ || gone_) {
            return;
        }
        finished_ = true;
        boost::system::error_code ec;
        if (chunked_) {
            // Writes the terminating chunk and ignores any error. HTTP/1.0 has nothing to end.
            net::write(stream_, bh::make_chunk_last(), ec);
        }
    }

  private:
    ClientStream& stream_;
    Socket& socket_;
    bool chunked_;
    bool gone_ = false;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<ResponseStream> Context::BeginStream(int status, std::string_view contentType) {
    if (pendingStatus_ != 0 && headerSent_) {
        status = pendingStatus_;
    }
    const auto& req = Request();
    bh::response<bh::empty_body> res{static_cast<bh::status>(status), req.version()};
    FillHeaders(res);
    if (!contentType.empty()) {
        res.set(bh::field::content_type, contentType);
    }
    // Only HTTP/1.1 can frame a body of unknown length. HTTP/1.0 ends it by closing, so it cannot
    // keep the connection.
    bool chunked = req.version() >= 11;
    if (chunked) {
        res.chunked(true);
    } else {
        keepConnection_ = false;
    }
    res.keep_alive(chunked && keepConnection_ && clientKeepAlive_);
    if (!res.keep_alive()) {
        keepConnection_ = false;
    }
    bh::response_serializer<bh::empty_body> sr{res};
    MarkWritten();
    boost::system::error_code ec;
    bh::write_header(conn_.stream, sr, ec);
    auto stream = std::make_unique<ChunkedStream>(conn_.stream, chunked);
    if (ec) {
        keepConnection_ = false;
        stream->Write("");
    }
    return stream;
}

common::Result<std::unique_ptr<WebSocketConnection>> Context::UpgradeWebSocket() {
    const auto& req = Request();
    std::string_view origin = Header("Origin");
    if (!origin.empty()) {
        // Same origin only: the host (and port) of Origin must equal Host.
        auto u = boost::urls::parse_uri(origin);
        // Origin's host and port are compared with Host without regard to case. An unparsable
        // Origin is refused.
        std::string host = u ? std::string(u->encoded_host_and_port()) : std::string();
        if (!u || !IEquals(host, Header("Host"))) {
            Send(403, "text/plain; charset=utf-8", "Forbidden\n");
            return common::Fail("websocket: request origin not allowed by Upgrader.CheckOrigin");
        }
    }
    if (!boost::beast::websocket::is_upgrade(req) || req.method() != bh::verb::get ||
        Header("Sec-WebSocket-Version") != "13" || Header("Sec-WebSocket-Key").empty()) {
        Send(400, "text/plain; charset=utf-8", "Bad Request\n");
        return common::Fail("websocket: the client is not using the websocket protocol");
    }
    // After the upgrade, every byte on the socket is a WebSocket frame, so any request body left
    // unread would be misread.
    if (!bodyConsumed_ && !conn_.parser->is_done()) {
        Send(400, "text/plain; charset=utf-8", "Bad Request\n");
        return common::Fail("websocket: unexpected request body");
    }
    auto wsc = std::make_unique<WebSocketConnection>();
    boost::system::error_code ec;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(conn_.socket.native_handle(), reinterpret_cast<sockaddr*>(&local),
                      &localLength) != 0) {
        return common::Fail(common::ErrnoText(errno));
    }
    // The local address family decides the protocol under which Asio adopts the descriptor.
    auto protocol = local.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4();
    conn_.TakeSocket();  // before the descriptor changes hands: Stop() leaves it alone
    int fd = conn_.socket.Release();
    MarkDetached();
    MarkWritten();
    // From here the Asio socket owns the descriptor.
    net::ip::tcp::socket socket(wsc->io, protocol, fd);
    wsc->ws =
        std::make_unique<boost::beast::websocket::stream<net::ip::tcp::socket>>(std::move(socket));
    wsc->ws->write_buffer_bytes(1024);
    wsc->ws->auto_fragment(true);
    // accept answers the handshake from a copy of the request header.
    bh::request<bh::empty_body> full{req};
    wsc->ws->accept(full, ec);
    if (ec) {
        return common::Fail(ec.message());
    }
    return wsc;
}

void Context::SetRoute(const std::vector<HandlerFunc>* chain,
                       std::map<std::string, std::string> params) {
    // The chain is held by pointer, not owned; it must outlive the Context.
    chain_ = chain;
    params_ = std::move(params);
}

void Context::Suspend(int fd, std::function<void(Context&)> resume) {
    suspendFd_ = fd;
    resume_ = std::move(resume);
    // Next's loop checks aborted_, so it stops after the current handler returns.
    aborted_ = true;  // the rest of the chain does not run; resume answers
}

void Context::Run() {
    // Next increments first, so the walk begins at handler 0.
    index_ = -1;
    Next();
}

}  // namespace http
