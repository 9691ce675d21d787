// The upstream answer parser against Beast's message parser: the same status, fields, framing
// and body for every answer that both read, and a refusal wherever Beast refuses. It is
// stricter in three places, which a proxy should be: a folded header line, a Content-Length
// next to a transfer coding that is not chunked, and chunked named twice.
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

constexpr size_t kLimit = 8 * 1024;

struct Parsed {
    bool failed = false;
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keepAlive = false;
    bool chunked = false;

    // Beast's field set lists fields with the same name together; the answer parser keeps
    // the order of arrival. Both keep the order among fields of one name.
    void GroupFields() {
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
};

// Feeds text in pieces of at most `piece` bytes, as a socket would hand them over: what a put
// leaves unused stays in front of the next piece. drain() empties the body window.
template <class Parser, class Drain>
error_code Feed(Parser& p, std::string_view text, size_t piece, Drain drain) {
    std::string pending;
    size_t at = 0;
    error_code ec;
    while (!p.is_done()) {
        if (text.empty()) {
            return bh::error::end_of_stream;
        }
        if (at == text.size()) {
            p.put_eof(ec);  // all of it was handed over
            return ec;
        }
        const size_t n = std::min(piece, text.size() - at);
        pending.append(text.substr(at, n));
        at += n;
        for (;;) {
            const size_t used = p.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            drain();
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

// The reference, fed all at once. (Fed a byte at a time, Beast's chunk parser trips over its
// own debug assertion when a final chunk's line and the next byte arrive apart.)
Parsed WithBeast(const std::string& text, bool head) {
    bh::response_parser<bh::string_body> p;
    p.header_limit(kLimit);
    p.body_limit(boost::none);
    p.skip(head);
    Parsed r;
    // The header's fields, before a chunked body's trailer adds its own (never relayed).
    r.failed = Feed(p, text, text.size() + 1, [&] {
                   if (p.is_header_done() && !p.eager()) {
                       for (const auto& f : p.get()) {
                           r.fields.emplace_back(f.name_string(), f.value());
                       }
                       p.eager(true);
                   }
               }).failed();
    if (!r.failed) {
        r.status = p.get().result_int();
        r.reason = p.get().reason();
        r.keepAlive = p.keep_alive();
        r.chunked =
            p.chunked() && !head && r.status / 100 != 1 && r.status != 204 && r.status != 304;
        r.body = p.get().body();
    }
    r.GroupFields();
    return r;
}

Parsed WithAnswerParser(const std::string& text, size_t piece, bool head) {
    std::pmr::monotonic_buffer_resource arena;
    http::AnswerParser p(&arena, head, kLimit);
    Parsed r;
    std::string arrived;
    size_t at = 0;
    size_t used = 0;
    while (!p.HeaderDone()) {
        if (at == text.size()) {
            r.failed = true;  // cut off in the header
            return r;
        }
        const size_t n = std::min(piece, text.size() - at);
        arrived.append(text, at, n);
        at += n;
        error_code ec;
        used = p.Put(arrived, ec);
        if (ec) {
            r.failed = true;
            return r;
        }
    }
    r.status = p.Status();
    // (Beast's message gives the standard phrase for an empty one)
    r.reason = p.Reason().empty() ? std::string(bh::obsolete_reason(bh::int_to_status(p.Status())))
                                  : std::string(p.Reason());
    for (const auto& f : p.Fields()) {
        r.fields.emplace_back(f.name_string(), f.value());
    }
    r.GroupFields();
    r.keepAlive = p.KeepAlive();
    r.chunked = p.Chunked();
    const std::string rest = arrived.substr(used) + text.substr(at);
    if (p.Chunked()) {
        http::ChunkedBody& chunks = p.Chunks();
        chunks.eager(true);
        char window[7];  // a small window: the body comes out in many pieces
        chunks.body() = {window, sizeof window, true};
        r.failed = Feed(chunks, rest, std::max<size_t>(piece, 2), [&] {
                       r.body.append(window, sizeof window - chunks.body().size);
                       chunks.body().data = window;
                       chunks.body().size = sizeof window;
                   }).failed();
    } else if (p.NoBody()) {
    } else if (auto length = p.ContentLength()) {
        r.failed = rest.size() < *length;
        r.body = rest.substr(0, *length);
    } else {
        r.body = rest;  // until the connection ends
    }
    return r;
}

void ExpectSame(const Parsed& got, const Parsed& want) {
    EXPECT_EQ(got.failed, want.failed);
    if (got.failed || want.failed) {
        return;
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.keepAlive, want.keepAlive);
    EXPECT_EQ(got.chunked, want.chunked);
}

const std::string kManyFields = [] {
    std::string s = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 150; ++i) {
        s += "X-Field-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
    }
    return s + "\r\nok";
}();

const std::vector<std::string> kAnswers = {
    "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 204 No Content\r\nDate: Thu, 17 Dec 2026 16:00:00 GMT\r\n\r\n",
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
    "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 1\r\n\r\nx",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\nX: y\r\n"
    "Set-Cookie: b=2\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n0\r\nTrailer-Field: t\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nuntil the end",
    "HTTP/1.1 599 Whatever It Says\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 200 \r\nEmpty:\r\nSpaced: \t around \t \r\nContent-Length: 1\r\n\r\nx",
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
    "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nX-Bytes: caf\xc3\xa9 \xff\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",  // cut off
    "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",  // too long
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    "HTTP/1.1 200 OK\r\nConnection: close, bad value\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 2000 OK\r\n\r\n",
    "HTTP/1.1 20 OK\r\n\r\n",
    "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
    "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1  200 OK\r\n\r\n",
    "http/1.1 200 OK\r\n\r\n",
    "HTTP/1.1 200 O\x01K\r\n\r\n",
    "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
    "HTTP/1.1 200 OK\r\n: no name\r\n\r\n",
    "HTTP/1.1 200 OK\r\nName : x\r\n\r\n",
    "HTTP/1.1 200 OK\r\nNo-Colon\r\n\r\n",
    "HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n",
    "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
    "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
    "\r\nHTTP/1.1 200 OK\r\n\r\n",
    "",
    kManyFields,
    kManyFields + std::string(kLimit, 'x'),  // the header fits, the body does not count
    "HTTP/1.1 200 OK\r\nX-Long: " + std::string(kLimit, 'x') + "\r\n\r\n",  // over the limit
};

TEST(AnswerParser, ReadsWhatBeastsParserReads) {
    std::mt19937 random(17);
    for (const auto& text : kAnswers) {
        for (bool head : {false, true}) {
            for (size_t piece : {text.size() + 1, size_t{1}, size_t{1 + random() % 40}}) {
                SCOPED_TRACE(testing::Message()
                             << testing::PrintToString(text.substr(0, 80))
                             << (head ? " to HEAD" : "") << " in pieces of " << piece);
                ExpectSame(WithAnswerParser(text, piece, head), WithBeast(text, head));
            }
        }
    }
}

// Where the proxy is stricter than Beast: these are read by Beast and refused here.
TEST(AnswerParser, RefusesFoldedLinesAndDoubleFraming) {
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
    };
    for (const auto& text : answers) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(WithBeast(text, false).failed);
        EXPECT_TRUE(WithAnswerParser(text, text.size(), false).failed);
    }
}

// Random damage to the answers above: whatever one parser reads, the other reads the same.
TEST(AnswerParser, AgreesWithBeastOnDamagedAnswers) {
    static constexpr std::string_view kBytes(" \t\r\n:,;0159aZ-\"~\x1f\x7f\x80\xff\0", 22);
    std::mt19937 random(4711);
    int compared = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string text = kAnswers[random() % 17];  // the well-formed ones
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
            const size_t at = random() % text.size();
            const char c = kBytes[random() % kBytes.size()];
            switch (random() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.erase(at, 1);
            }
        }
        const bool head = random() % 4 == 0;
        const Parsed want = WithBeast(text, head);
        const Parsed got = WithAnswerParser(text, 1 + random() % 16, head);
        const bool folded =
            text.find("\r\n ") != std::string::npos || text.find("\r\n\t") != std::string::npos;
        const bool coded = text.find("Transfer-Encoding") != std::string::npos;
        if (got.failed && !want.failed && (folded || coded)) {
            continue;  // stricter here (above)
        }
        SCOPED_TRACE(testing::PrintToString(text) + (head ? " to HEAD" : ""));
        ExpectSame(got, want);
        ++compared;
    }
    EXPECT_GT(compared, 40000);
}

TEST(AnswerParser, KeepsTheOrderOfArrivalAndFindsTheFirstValue) {
    const std::string text =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nDATE: today\r\nSet-Cookie: b=2\r\n"
        "content-length: 0\r\n\r\nnext answer";
    std::pmr::monotonic_buffer_resource arena;
    http::AnswerParser p(&arena, false, kLimit);
    error_code ec;
    EXPECT_EQ(p.Put(text, ec), text.find("next"));
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::string> names;
    for (const auto& f : p.Fields()) {
        names.emplace_back(f.name_string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Set-Cookie", "DATE", "Set-Cookie", "content-length"}));
    EXPECT_EQ(p.Fields()[3].name(), bh::field::content_length);
    EXPECT_EQ(p.Fields()[0].name(), bh::field::unknown);  // nothing the proxy acts on
    EXPECT_EQ(p.Value(bh::field::date), "today");
    EXPECT_TRUE(p.Has(bh::field::date));
    EXPECT_FALSE(p.Has(bh::field::upgrade));
    EXPECT_EQ(p.ContentLength(), 0u);
    EXPECT_TRUE(p.BodyDone());
    EXPECT_TRUE(p.KeepAlive());
}

}  // namespace
