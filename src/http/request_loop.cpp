// The requests of one connection, one after another, with the engine's time limits and its
// crash recovery.
#include <sys/socket.h>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "http/connection.hpp"
#include "http/engine.hpp"
#include "http/util.hpp"

namespace bh = boost::beast::http;
namespace net = boost::asio;

namespace http {

namespace {

// The first read of a request; a longer header grows the buffer as it arrives.
constexpr size_t kFirstRead = BlockStore::kBlockSize;

bool IsClientGone(const boost::system::error_code& ec) {
    return ec == net::error::broken_pipe || ec == net::error::connection_reset ||
           ec == net::error::eof || ec == net::error::connection_aborted ||
           ec == net::error::not_connected;
}

// Headers whose values are credentials: never printed.
bool Secret(std::string_view name) {
    return IEquals(name, "Authorization") || IEquals(name, "Proxy-Authorization") ||
           IEquals(name, "Cookie");
}

// Crash recovery: one report on standard error, the service keeps serving.
void ReportCrash(Context& ctx, std::string_view what, bool clientGone) {
    std::ostringstream out;
    out << LogTimestamp() << " [Recovery] panic recovered:\n";
    if (clientGone) {
        for (const auto& field : ctx.Request()) {
            out << field.name_string() << ": "
                << (Secret(field.name_string()) ? "*" : field.value()) << "\n";
        }
        out << what << "\n";
    } else {
        // C++ exceptions carry no stack: this is where the failure was caught.
        out << what << "\nrecovered at:\n" << boost::stacktrace::stacktrace() << "\n";
    }
    std::cerr << out.str() << std::flush;
}

// A Transfer-Encoding whose last coding is not "chunked" gives a request no length that a
// server can trust: answered 400 and the connection closed (RFC 9112, 6.3).
bool BadTransferEncoding(const bh::request_parser<bh::empty_body>& parser) {
    const auto& h = parser.get();
    return h.find(bh::field::transfer_encoding) != h.end() && !parser.chunked();
}

void SendBadRequest(ConnectionState& conn) {
    bh::response<bh::string_body> res{bh::status::bad_request, 11};
    res.set(bh::field::content_type, "text/plain; charset=utf-8");
    res.set(bh::field::connection, "close");
    res.body() = "400 Bad Request";
    res.prepare_payload();
    boost::system::error_code ec;
    bh::write(conn.stream, res, ec);
}

// Reads what the socket holds without waiting: > 0 bytes read, 0 end of stream, -1 nothing
// there yet, -2 an error.
int ReadAvailable(ConnectionState& conn) {
    auto space = conn.buffer.prepare(std::min(kFirstRead, conn.buffer.max_size()));
    for (;;) {
        ssize_t n = ::recv(conn.socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            conn.buffer.commit(static_cast<size_t>(n));
            conn.stream.NoteRead(static_cast<size_t>(n), space.size());
            return 1;
        }
        if (n == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            conn.stream.NoteRead(0, space.size());
            return -1;
        }
        return -2;
    }
}

}  // namespace

template <class Fn>
void Engine::RunGuarded(Context& ctx, Fn fn) {
    // The one catch-all at the connection boundary: answer 500 if nothing was sent yet.
    auto recover = [&](std::string_view what, bool gone) {
        ReportCrash(ctx, what, gone);
        if (!gone && !ctx.Written() && !ctx.Detached()) {
            try {
                ctx.Send(500, "", "");
            } catch (...) {
            }
        }
        ctx.CloseConnection();
    };
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        recover(e.what(), IsClientGone(e.code()) || e.code() == net::error::timed_out);
    } catch (const std::exception& e) {
        recover(e.what(), false);
    } catch (...) {
        recover("unknown exception", false);
    }
}

bool Engine::ReadyForNext(ConnectionState& conn, Context& ctx) {
    if (conn.socketTaken || !ctx.KeepConnection() || stopping_) {
        return false;
    }
    if (!ctx.BodyConsumed() && !conn.parser->is_done()) {
        // A client waiting for "100 Continue" has not sent the body: nothing to skip, but
        // the connection cannot carry another request either.
        if (ctx.ExpectsContinue()) {
            return false;
        }
        // Skip the unread body so the next request starts at its own header.
        if (!ctx.Body().ok()) {
            return false;
        }
    }
    return true;
}

void Engine::Resume(Context& ctx) {
    std::function<void(Context&)> resume = ctx.TakeResume();
    RunGuarded(ctx, [&] { resume(ctx); });
}

Engine::After Engine::ResumeRequests(ConnectionState& conn) {
    std::unique_ptr<Context> ctx = std::move(conn.suspended);
    Resume(*ctx);
    if (ctx->Suspended()) {
        conn.suspended = std::move(ctx);
        return After::Suspend;
    }
    if (!ReadyForNext(conn, *ctx)) {
        return After::Close;
    }
    ctx.reset();
    return RunRequests(conn, true, false);
}

Engine::After Engine::RunRequests(ConnectionState& conn, bool pooled, bool first) {
    const EngineLimits& limits = options_.limits;
    for (;; first = false) {
        boost::system::error_code ec;
        // Between requests: the idle limit, until the first byte of the next one.
        conn.stream.SetReadDeadline(Clock::time_point::max());
        conn.stream.SetIdleLimit(limits.idleTimeout);
        if (conn.buffer.size() == 0) {
            if (pooled) {
                // After an answer the client has rarely sent more yet. When everything that
                // came was read, the event set tells of anything new (edge-triggered), which
                // spares a read that finds nothing; otherwise the socket is read first.
                if (!first && conn.stream.Drained()) {
                    return After::Wait;
                }
                int got = ReadAvailable(conn);
                if (got < 0) {
                    return got == -1 ? After::Wait : After::Close;
                }
                if (got == 0) {
                    return After::Close;
                }
            } else if (!conn.stream.AwaitData(ec)) {
                return After::Close;
            }
        }
        conn.parser.emplace();
        conn.parser->header_limit(kHeaderLimit);
        conn.parser->body_limit(boost::none);  // Context::Body() applies the limit
        // From its first byte, the whole header within the header deadline.
        conn.stream.SetReadDeadline(Clock::now() + limits.headerTimeout);
        bh::read_header(conn.stream, conn.buffer, *conn.parser, ec);
        if (!ec && BadTransferEncoding(*conn.parser)) {
            ec = bh::error::bad_transfer_encoding;
        }
        if (ec) {
            if (ec != bh::error::end_of_stream && !IsClientGone(ec) &&
                ec != net::error::timed_out && ec != net::error::operation_aborted &&
                ec != net::error::bad_descriptor) {
                SendBadRequest(conn);
            }
            return After::Close;
        }
        // The body (read by a handler or relayed by the proxy): the idle limit between bytes.
        conn.stream.SetReadDeadline(Clock::time_point::max());
        Context ctx(conn, &codec_, options_.bodyLimit);
        RunGuarded(ctx, [&] { HandleRequest(ctx); });
        while (ctx.Suspended() && !pooled) {
            Resume(ctx);  // a connection on a thread of its own waits here
        }
        if (ctx.Suspended()) {
            conn.suspended = std::make_unique<Context>(std::move(ctx));
            return After::Suspend;
        }
        if (!ReadyForNext(conn, ctx)) {
            return After::Close;
        }
        // Bytes of a next request already read (pipelined) are served at once.
    }
}

}  // namespace http
