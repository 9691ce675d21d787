#pragma once
// The body relay of the edge proxy: message bodies pumped piece by piece from one
// connection to the other (chunked, of known length, or until the connection ends), and the
// joined relay of an upgraded connection. No header handling here (see proxy.hpp).
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "http/client_stream.hpp"
#include "http/read_buffer.hpp"

namespace http::relay {

using boost::system::error_code;

// Bodies move in pieces of at most this size, both ways. Small enough that 32 relays at once
// take turns often (a piece is one write), large enough to keep system calls per MiB low.
inline constexpr size_t kPiece = 64 * 1024;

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
inline const error_code kClientGone = boost::asio::error::connection_aborted;

// Waits until fd has something to read. With watch >= 0 (the client socket while an answer
// is relayed) the wait ends with kClientGone when that side hangs up, so a quiet event
// stream does not outlive its reader. The wait has no time limit: an event stream may stay
// quiet for hours, and the client's hang-up ends it.
error_code AwaitReadable(int fd, int watch);

// One recv of at most want bytes into `into`: eof at the end of the stream; waits (see
// AwaitReadable) while nothing is there yet.
error_code ReadSome(int fd, char* into, size_t want, int watch, size_t& n);

// The piece buffer of one relay (kPiece bytes), allocated on first use: a small body that
// arrived together with its header never needs one.
class PieceBuffer {
  public:
    char* Get() {
        if (!data_) {
            data_ = std::make_unique<char[]>(kPiece);
        }
        return data_.get();
    }

  private:
    std::unique_ptr<char[]> data_;
};

// Where a parser puts body bytes: Beast's message parser keeps its window in the message, the
// answer parser in itself.
template <class Parser>
auto& BodyWindow(Parser& p) {
    if constexpr (requires { p.body(); }) {
        return p.body();
    } else {
        return p.get().body();
    }
}

// A chunked body, decoded by its parser piece by piece into buf.
template <class Parser, class Stream>
class ParsedBody {
  public:
    ParsedBody(Stream& s, int fd, ReadBuffer& b, Parser& p, PieceBuffer& buf, int watch = -1)
        : socket_(s), fd_(fd), buffer_(b), parser_(p), buf_(buf), watch_(watch) {
        parser_.eager(true);
    }
    error_code Next(Piece& piece) {
        namespace bh = boost::beast::http;
        while (!parser_.is_done()) {
            BodyWindow(parser_).data = buf_.Get();
            BodyWindow(parser_).size = kPiece;
            error_code ec;
            size_t used = 0;
            if (buffer_.size() > 0) {
                used = parser_.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec == bh::error::need_more || ec == bh::error::need_buffer) {
                    ec = {};
                }
                if (ec) {
                    return ec;
                }
                size_t n = kPiece - BodyWindow(parser_).size;
                if (n > 0 || parser_.is_done()) {
                    piece = {n > 0 ? buf_.Get() : nullptr, n, !parser_.is_done()};
                    return {};
                }
            }
            if (used > 0) {
                continue;  // a chunk header or the like: parse on
            }
            if (watch_ >= 0 && (ec = AwaitReadable(fd_, watch_))) {
                return ec;
            }
            // The buffer is bounded: a chunk line or trailer that does not fit fails.
            const size_t room = std::min(kPiece, buffer_.max_size() - buffer_.size());
            if (room == 0) {
                return bh::error::buffer_overflow;
            }
            size_t got = socket_.read_some(buffer_.prepare(room), ec);
            buffer_.commit(got);
            if (ec == boost::asio::error::eof) {
                parser_.put_eof(ec);
            }
            if (ec) {
                return ec;
            }
        }
        piece = {};
        return {};
    }
    void Written() {}
    bool Complete() const { return parser_.is_done(); }

  private:
    Stream& socket_;
    int fd_;
    ReadBuffer& buffer_;
    Parser& parser_;
    PieceBuffer& buf_;
    int watch_;
};

// A body of known length, or one that lasts until the connection ends: the bytes already
// buffered behind the header go first, then the socket is read straight into buf.
template <class Stream>
class RawBody {
  public:
    RawBody(Stream& s, ReadBuffer& b, std::optional<uint64_t> length, PieceBuffer& buf,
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
            char* into = buf_.Get();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, cap));
            error_code ec;
            if constexpr (std::is_same_v<Stream, ClientStream>) {
                n = socket_.read_some(boost::asio::buffer(into, want), ec);  // the idle limit
            } else {
                ec = ReadSome(socket_.native_handle(), into, want, watch_, n);
            }
            if (ec == boost::asio::error::eof && !remaining_) {
                ended_ = true;
                piece = {};
                return {};
            }
            if (ec) {
                return ec == boost::asio::error::eof ? boost::beast::http::error::partial_message
                                                     : ec;
            }
            piece = {into, n, true};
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
    ReadBuffer& buffer_;
    std::optional<uint64_t> remaining_;
    PieceBuffer& buf_;
    int watch_;
    size_t buffered_ = 0;
    bool ended_ = false;
};

// The outgoing side of a relay: a header, sent together with the first piece, then the
// body pieces as they are (a known length, or until the connection ends) or chunk-framed.
// Each piece goes out in one gathering write, the chunk framing around it included.
template <class Stream>
class Sender {
  public:
    Sender(Stream& s, std::string_view header, bool chunked)
        : stream_(s), header_(header), chunked_(chunked) {}
    error_code Send(const Piece& piece) {
        static constexpr std::string_view kEnd = "\r\n";
        static constexpr std::string_view kLast = "0\r\n\r\n";
        char line[24];
        size_t lineSize = 0;
        const bool framed = chunked_ && piece.size > 0;
        if (framed) {
            lineSize = static_cast<size_t>(std::snprintf(line, sizeof line, "%zx\r\n", piece.size));
        }
        const std::array<boost::asio::const_buffer, 5> pieces{
            boost::asio::buffer(header_.data(), header_.size()),
            boost::asio::buffer(line, lineSize),
            boost::asio::buffer(piece.data, piece.size),
            boost::asio::buffer(kEnd.data(), framed ? kEnd.size() : 0),
            boost::asio::buffer(kLast.data(), chunked_ && !piece.more ? kLast.size() : 0),
        };
        header_ = {};
        if (boost::asio::buffer_size(pieces) == 0) {
            return {};
        }
        error_code ec;
        boost::asio::write(stream_, pieces, ec);
        return ec;
    }

  private:
    Stream& stream_;
    std::string_view header_;
    bool chunked_;
};

// The relay loop: every piece of the source goes out at once (the first one together with
// the header) until the source's last piece.
template <class Source, class Out>
Outcome Pump(Source& src, Side fromSide, Sender<Out>& to, Side toSide) {
    for (;;) {
        Piece piece;
        if (error_code ec = src.Next(piece)) {
            return {fromSide, ec};
        }
        error_code ec = to.Send(piece);
        src.Written();
        if (ec) {
            return {toSide, ec};
        }
        if (!piece.more) {
            return {};
        }
    }
}

// Joins the client and the upstream both ways (after a 101) until either side closes.
// Bytes that already arrived behind the two headers go first.
// A joined connection may stay quiet for hours (a terminal, a console's live view): reads wait
// without a limit, and a side that accepts no byte for its write limit ends the join (the
// sockets' send time-outs).
void Join(ClientStream& client, ReadBuffer& clientBuf, boost::asio::ip::tcp::socket& upstream,
          ReadBuffer& upBuf);

}  // namespace http::relay
