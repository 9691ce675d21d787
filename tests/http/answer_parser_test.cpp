// The upstream answer parser: the same framing, fields and body as Beast's message parser, with
// the fields kept in the order they came.
#include "http/answer_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bh = boost::beast::http;
using boost::system::error_code;

struct Parsed {
    error_code ec;
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keepAlive = false;
    bool chunked = false;
    bool done = false;
};

// Feeds text in pieces of at most `piece` bytes, as a socket would hand it over: what a put
// leaves unused stays in front of the next piece.
template <class Parser, class Drain>
error_code Feed(Parser& p, const std::string& text, size_t piece, Drain drain) {
    std::string pending;
    size_t at = 0;
    error_code ec;
    while (!p.is_done()) {
        if (at < text.size()) {
            const size_t n = std::min(piece, text.size() - at);
            pending.append(text, at, n);
            at += n;
        } else {
            p.put_eof(ec);  // all of it was handed over
            return ec;
        }
        for (;;) {
            size_t used = p.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            drain(p);
            if (ec == bh::error::need_buffer) {
                ec = {};
                continue;
            }
            if (ec == bh::error::need_more) {
                ec = {};
                break;
            }
            if (ec || p.is_done() || used == 0) {
                break;
            }
        }
        if (ec) {
            return ec;
        }
    }
    return ec;
}

Parsed WithBeast(const std::string& text, size_t piece) {
    bh::response_parser<bh::string_body> p;
    p.eager(true);
    Parsed r;
    r.ec = Feed(p, text, piece, [](auto&) {});
    if (p.is_header_done()) {
        r.status = p.get().result_int();
        r.reason = p.get().reason();
        for (const auto& f : p.get()) {
            r.fields.emplace_back(f.name_string(), f.value());
        }
        r.keepAlive = p.keep_alive();
        r.chunked = p.chunked();
    }
    r.body = p.get().body();
    r.done = p.is_done();
    return r;
}

Parsed WithAnswerParser(const std::string& text, size_t piece) {
    std::pmr::monotonic_buffer_resource arena;
    http::AnswerParser p(&arena);
    p.eager(true);
    Parsed r;
    char window[7];  // a small window: the body comes out in many pieces
    p.body().data = window;
    p.body().size = sizeof window;
    r.ec = Feed(p, text, piece, [&](http::AnswerParser& q) {
        r.body.append(window, sizeof window - q.body().size);
        q.body().data = window;
        q.body().size = sizeof window;
    });
    if (p.is_header_done()) {
        r.status = p.Status();
        // (Beast's message gives the standard phrase for an empty one)
        r.reason = p.Reason().empty()
                       ? std::string(bh::obsolete_reason(bh::int_to_status(p.Status())))
                       : std::string(p.Reason());
        for (const auto& f : p.Fields()) {
            r.fields.emplace_back(f.name_string(), f.value());
        }
        r.keepAlive = p.keep_alive();
        r.chunked = p.chunked();
    }
    r.done = p.is_done();
    return r;
}

// Beast's field set lists fields with the same name together; the answer parser keeps the
// order of arrival. Both keep the order among fields of one name.
std::vector<std::pair<std::string, std::string>> GroupedByName(
    std::vector<std::pair<std::string, std::string>> fields) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return fields;
}

TEST(AnswerParser, ReadsWhatBeastsParserReads) {
    const std::string manyFields = [] {
        std::string s = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
        for (int i = 0; i < 300; ++i) {
            s += "X-Field-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
        }
        return s + "\r\nok";
    }();
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 204 No Content\r\nDate: Thu, 17 Dec 2026 16:00:00 GMT\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\nX: y\r\n"
        "Set-Cookie: b=2\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n0\r\nTrailer-Field: t\r\n\r\n",
        "HTTP/1.1 599 Whatever It Says\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 \r\nEmpty:\r\nSpaced:   around   \r\nContent-Length: 1\r\n\r\nx",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",  // refused
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",                       // cut off
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",              // bad chunk
        "HTTP/1.1 2000 OK\r\n\r\n",                                                 // bad status
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",                                   // bad field
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",                                 // no end
        manyFields,
    };
    std::mt19937 random(17);
    for (const auto& text : answers) {
        for (size_t piece : {text.size(), size_t{1}, size_t{3}, size_t{1 + random() % 40}}) {
            SCOPED_TRACE(text.substr(0, 60) + " in pieces of " + std::to_string(piece));
            const Parsed want = WithBeast(text, piece);
            const Parsed got = WithAnswerParser(text, piece);
            EXPECT_EQ(got.ec, want.ec) << got.ec.message() << " / " << want.ec.message();
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.reason, want.reason);
            EXPECT_EQ(GroupedByName(got.fields), GroupedByName(want.fields));
            EXPECT_EQ(got.body, want.body);
            EXPECT_EQ(got.keepAlive, want.keepAlive);
            EXPECT_EQ(got.chunked, want.chunked);
            EXPECT_EQ(got.done, want.done);
        }
    }
}

TEST(AnswerParser, KeepsTheOrderOfArrivalAndFindsTheFirstValue) {
    const std::string text =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nDate: today\r\nSet-Cookie: b=2\r\n"
        "Content-Length: 0\r\n\r\n";
    std::pmr::monotonic_buffer_resource arena;
    http::AnswerParser p(&arena);
    error_code ec;
    EXPECT_EQ(p.put(boost::asio::buffer(text), ec), text.size());
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::string> names;
    for (const auto& f : p.Fields()) {
        names.emplace_back(f.name_string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Set-Cookie", "Date", "Set-Cookie", "Content-Length"}));
    EXPECT_EQ(p.Value(bh::field::set_cookie), "a=1");
    EXPECT_TRUE(p.Has(bh::field::date));
    EXPECT_FALSE(p.Has(bh::field::upgrade));
    EXPECT_EQ(p.Value(bh::field::upgrade), "");
}

}  // namespace
