// An upstream's answer as the edge proxy reads it: the header through http::AnswerParser, then
// its body by the framing it found (a chunked body through http::ChunkedBody). Read whole and
// read in pieces, the same answer must come out: the header is read again from its start until
// it is complete, and nothing of it may depend on where the reads ended.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "http/answer_parser.hpp"

namespace {

namespace bh = boost::beast::http;

struct Answer {
    bool failed = false;
    unsigned status = 0;
    std::string reason;
    std::vector<std::string> fields;
    std::string body;
    bool keepAlive = false;
    bool operator==(const Answer&) const = default;
};

// The chunked body, handed over piece by piece through a small window.
bool ReadChunks(http::ChunkedBody& chunks, const std::string& rest, size_t piece,
                std::string& body) {
    chunks.eager(true);
    char window[5];
    std::string pending;
    size_t at = 0;
    while (!chunks.is_done()) {
        boost::system::error_code ec;
        if (at == rest.size()) {
            chunks.put_eof(ec);
            return !ec;
        }
        const size_t n = std::min(piece, rest.size() - at);
        pending.append(rest, at, n);
        at += n;
        for (;;) {
            chunks.body() = {window, sizeof window, true};
            const size_t used = chunks.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            body.append(window, sizeof window - chunks.body().size);
            if (ec == bh::error::need_buffer) {
                continue;
            }
            if (ec == bh::error::need_more) {
                break;
            }
            if (ec) {
                return false;
            }
            if (chunks.is_done() || used == 0) {
                break;
            }
        }
    }
    return true;
}

Answer Read(const std::string& text, size_t piece, bool head) {
    std::pmr::monotonic_buffer_resource arena;
    http::AnswerParser p(&arena, head, 16 * 1024);
    Answer a;
    std::string arrived;
    size_t at = 0;
    size_t used = 0;
    while (!p.HeaderDone()) {
        if (at == text.size()) {
            a.failed = true;
            return a;
        }
        const size_t n = std::min(piece, text.size() - at);
        arrived.append(text, at, n);
        at += n;
        boost::system::error_code ec;
        used = p.Put(arrived, ec);
        if (ec) {
            a.failed = true;
            return a;
        }
    }
    a.status = p.Status();
    a.reason = p.Reason();
    for (const auto& f : p.Fields()) {
        a.fields.emplace_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    }
    a.keepAlive = p.KeepAlive();
    const std::string rest = arrived.substr(used) + text.substr(at);
    if (p.Chunked()) {
        // (Beast's chunk parser asserts, in a debug build, on a final chunk's line followed by
        // a single byte: pieces of two and more)
        a.failed = !ReadChunks(p.Chunks(), rest, std::max<size_t>(piece, 2), a.body);
    } else if (p.NoBody()) {
    } else if (auto length = p.ContentLength()) {
        a.failed = rest.size() < *length;
        a.body = rest.substr(0, static_cast<size_t>(std::min<uint64_t>(*length, rest.size())));
    } else {
        a.body = rest;
    }
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool head = input.ConsumeBool();                             // the first byte
    const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 64);  // the last byte
    const std::string text = input.ConsumeRemainingBytesAsString();
    if (!(Read(text, text.size() + 1, head) == Read(text, piece, head))) {
        abort();  // the answer depends on where the reads ended
    }
    return 0;
}
