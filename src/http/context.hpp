#pragma once
// The request context that every layer and handler receives: request data, the cookie
// session, the per-request error list, the middleware chain position and the response.
// A connection runs one request at a time, so a Context is used by one thread at a time (a
// suspended request may go on on another worker).
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "http/session.hpp"

namespace http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using RequestHeader = boost::beast::http::request_header<>;

// Entries of the per-request error list, in the order they were recorded.
enum class ErrorKind { Bind, Plain };
struct RecordedError {
    ErrorKind kind;
    std::string message;
    std::optional<int> apiCode;  // set for an ApiError: the HTTP status it asks for
};

// A response streamed piece by piece (chunked); every Write is flushed at once.
class ResponseStream {
  public:
    virtual ~ResponseStream() = default;
    // False once the client has gone away (the write failed).
    virtual bool Write(std::string_view piece) = 0;
    // True when the client closed its side (checked without blocking).
    virtual bool ClientGone() = 0;
    // Ends the chunked body.
    virtual void Finish() = 0;
};

// A WebSocket taken over from the HTTP connection. It has its own io_context, so its owner
// can run asynchronous reads and writes on one thread of its own.
struct WebSocketConnection {
    boost::asio::io_context io;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws;
};

struct ConnectionState;  // engine-internal: socket, read buffer, parser

// A request target of plain characters only (no escapes, nothing the URL grammar refuses):
// its path and query (without the "?"), found without the URL parser. False for any other
// target, which the parser then reads.
bool SplitPlainTarget(std::string_view target, std::string_view& path, std::string_view& query);

struct StaticHeader {
    std::string_view name;
    std::string_view value;
};

class Context {
  public:
    Context(ConnectionState& conn, const SessionCodec* codec, size_t bodyLimit = 8 << 20);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    // Moved to the heap by the engine when a handler suspends the request.
    Context(Context&&) = default;

    // ---- request ----
    const RequestHeader& Request() const;
    std::string_view Method() const;
    // URL path, percent-decoded; the raw request target is Target().
    const std::string& Path() const { return path_; }
    std::string_view Target() const;
    std::string_view RawQuery() const { return rawQuery_; }
    // Decoded query parameter (the first of that name), "" when missing.
    std::string Query(std::string_view name) const;
    std::optional<std::string> QueryOpt(std::string_view name) const;
    std::string_view Header(std::string_view name) const;
    // Path parameter of a catch-all route ("path" of "/edge/*path").
    const std::string& Param(std::string_view name) const;
    std::string RemoteAddress() const;
    // The whole request body, read on first use (up to the engine's body limit). A client
    // that sent "Expect: 100-continue" is told to go on first.
    common::Result<std::string_view> Body();
    // Lowers the largest body Body() reads for this request (a route's own limit).
    void SetBodyLimit(size_t limit) { bodyLimit_ = std::min(bodyLimit_, limit); }
    bool ExpectsContinue() const;

    // ---- session ("mysession" cookie, loaded lazily) ----
    Session& GetSession();

    // ---- chain ----
    void Next();
    void Abort() { aborted_ = true; }
    bool IsAborted() const { return aborted_; }
    void AddError(ErrorKind kind, std::string message, std::optional<int> apiCode = {});
    const std::vector<RecordedError>& Errors() const { return errors_; }

    // ---- response ----
    // Response headers kept for the answer (replacing an earlier value of the name).
    void SetHeader(std::string_view name, std::string_view value);
    void AddHeader(std::string_view name, std::string_view value);
    // A fixed set of headers in static storage (a middleware's own), kept by reference and
    // sent before the others; a later SetHeader of one of their names replaces it. One set
    // per request: a second call replaces the first.
    void SetStaticHeaders(std::span<const StaticHeader> headers);
    // Status line sent (it can no longer change) / body bytes written.
    bool HeaderSent() const { return headerSent_; }
    bool Written() const { return bodyWritten_; }
    // Fixes the status of the answer (BindJSONBody's early 400): a later Send keeps it.
    void WriteHeaderNow(int status);
    // The whole answer. HEAD requests get the headers only.
    void Send(int status, std::string_view contentType, std::string_view body);
    void Redirect(int status, std::string_view location);
    // Sends length bytes of the open file from offset (zero-copy); HEAD gets headers only.
    void SendFile(int status, std::string_view contentType, int fd, uint64_t offset,
                  uint64_t length);
    // Starts a chunked answer; headers set so far go with it.
    std::unique_ptr<ResponseStream> BeginStream(int status, std::string_view contentType);
    // Upgrades to a WebSocket: same-origin check (403), handshake check (400), 1024-byte
    // buffers, no compression, no subprotocols. On failure the HTTP answer is written and the
    // error returned. On success the connection leaves the HTTP loop.
    common::Result<std::unique_ptr<WebSocketConnection>> UpgradeWebSocket();

    // ---- suspension ----
    // Ends the handler without an answer: the engine watches fd (readable, or hung up) and the
    // client's socket, and then runs resume on some worker, which must answer. The rest of the
    // chain is skipped. A hung-up client also resumes the request: resume finds that out
    // itself. Where the request cannot wait in the event set (a connection served on a thread
    // of its own, or a stop under way), resume runs at once and must wait itself.
    void Suspend(int fd, std::function<void(Context&)> resume);
    bool Suspended() const { return static_cast<bool>(resume_); }
    int SuspendedOn() const { return suspendFd_; }
    std::function<void(Context&)> TakeResume() {
        suspendFd_ = -1;
        return std::exchange(resume_, nullptr);
    }

    // ---- engine internals ----
    ConnectionState& Connection() { return conn_; }
    void SetRoute(std::vector<HandlerFunc> const* chain, std::map<std::string, std::string> params);
    void Run();
    bool KeepConnection() const { return keepConnection_; }
    void CloseConnection() { keepConnection_ = false; }
    void MarkDetached() {
        detached_ = true;
        keepConnection_ = false;
    }
    bool Detached() const { return detached_; }
    void MarkHeaderSent() { headerSent_ = true; }
    void MarkWritten() {
        bodyWritten_ = true;
        headerSent_ = true;
    }
    int PendingStatus() const { return pendingStatus_; }
    void FillHeaders(boost::beast::http::fields& out);
    // The same headers as text lines onto out, the date only when withDate.
    void AppendOwnHeaders(std::string& out, bool withDate);
    bool BodyConsumed() const { return bodyConsumed_; }
    void SetBodyConsumed() { bodyConsumed_ = true; }
    bool TargetValid() const { return targetValid_; }
    // Keeps a copy of the request header (before the parser is converted for streaming).
    void PinHeader();

  private:
    // The answer's headers in the order they go out: the static set, then the others.
    template <class F>
    void ForEachHeader(F&& f) const {
        for (size_t i = 0; i < staticHeaders_.size(); ++i) {
            if ((staticRemoved_ >> i & 1) == 0) {
                f(staticHeaders_[i].name, staticHeaders_[i].value);
            }
        }
        for (const auto& [name, value] : headers_) {
            f(name, value);
        }
    }
    template <class Pred>
    bool AnyHeader(Pred&& pred) const {
        bool any = false;
        ForEachHeader([&](std::string_view name, std::string_view) { any = any || pred(name); });
        return any;
    }

    ConnectionState& conn_;
    const SessionCodec* codec_;
    size_t bodyLimit_ = 8 * 1024 * 1024;
    std::string path_;
    std::string rawQuery_;
    std::string escapedTarget_;  // the target with raw characters escaped, when it had any
    std::map<std::string, std::string> params_;
    std::optional<Session> session_;
    std::vector<RecordedError> errors_;
    const std::vector<HandlerFunc>* chain_ = nullptr;
    long index_ = -1;
    bool aborted_ = false;
    static constexpr size_t kHeadersReserved = 8;
    void PushHeader(std::string_view name, std::string_view value);
    std::vector<std::pair<std::string, std::string>> headers_;
    std::span<const StaticHeader> staticHeaders_;
    uint64_t staticRemoved_ = 0;  // bit i: staticHeaders_[i] was replaced
    int pendingStatus_ = 0;
    bool headerSent_ = false;
    bool bodyWritten_ = false;
    bool keepConnection_ = true;
    bool detached_ = false;
    bool bodyConsumed_ = false;
    std::optional<std::string> body_;
    std::optional<std::string> bodyError_;
    bool targetValid_ = true;
    bool clientKeepAlive_ = true;
    std::optional<RequestHeader> headerCopy_;
    int suspendFd_ = -1;
    std::function<void(Context&)> resume_;
};

}  // namespace http
