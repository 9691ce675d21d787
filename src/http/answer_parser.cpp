#include "http/answer_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/text.hpp"

namespace bh = boost::beast::http;
using boost::system::error_code;

namespace http {

namespace {

// Room for a common answer's fields at once (nginx sends eight).
constexpr size_t kFieldsReserved = 16;

// The characters of a token (a field's name, a list element such as "close").
constexpr std::array<bool, 256> kTokenChar = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<size_t>(c)] =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                std::string_view::npos;
    }
    return table;
}();

bool IsToken(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return kTokenChar[static_cast<unsigned char>(c)]; });
}

// The first position from `at` on (before end) whose byte is not plain printable ASCII (0x20 to
// 0x7e); end when there is none. Eight bytes at a time: in each word, the lowest byte below 0x20
// or above 0x7e sets its top bit in the mask, and the borrows and carries that follow it only
// mark bytes above it.
inline size_t SkipPlainText(const char* p, size_t at, size_t end) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kTops = 0x8080808080808080ULL;
    if constexpr (std::endian::native == std::endian::little) {
        for (; at + 8 <= end; at += 8) {
            uint64_t w;
            std::memcpy(&w, p + at, 8);
            const uint64_t below = (w - 0x20 * kOnes) & ~w & kTops;
            const uint64_t above = ((w + kOnes) | w) & kTops;
            if (const uint64_t mask = below | above) {
                return at + static_cast<size_t>(std::countr_zero(mask)) / 8;
            }
        }
    }
    while (at < end && static_cast<unsigned char>(p[at]) - 0x20u < 0x5fu) {
        ++at;
    }
    return at;
}

// Calls fn with every element of a comma-separated list, without the spaces around it (empty
// elements included); stops early when fn returns false.
template <class Fn>
bool EachListElement(std::string_view list, Fn fn) {
    for (;;) {
        const size_t comma = list.find(',');
        if (!fn(common::TrimBlanks(list.substr(0, comma)))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

// The fields that framing and forwarding act on; any other is field::unknown.
bh::field KnownField(std::string_view name) {
    using common::IEquals;
    switch (name.size()) {
        case 2:
            return IEquals(name, "te") ? bh::field::te : bh::field::unknown;
        case 4:
            return IEquals(name, "date") ? bh::field::date : bh::field::unknown;
        case 7:
            return IEquals(name, "trailer")   ? bh::field::trailer
                   : IEquals(name, "upgrade") ? bh::field::upgrade
                                              : bh::field::unknown;
        case 10:
            return IEquals(name, "connection")   ? bh::field::connection
                   : IEquals(name, "keep-alive") ? bh::field::keep_alive
                                                 : bh::field::unknown;
        case 14:
            return IEquals(name, "content-length") ? bh::field::content_length : bh::field::unknown;
        case 16:
            return IEquals(name, "proxy-connection") ? bh::field::proxy_connection
                                                     : bh::field::unknown;
        case 17:
            return IEquals(name, "transfer-encoding") ? bh::field::transfer_encoding
                                                      : bh::field::unknown;
        case 18:
            return IEquals(name, "proxy-authenticate") ? bh::field::proxy_authenticate
                                                       : bh::field::unknown;
        case 19:
            return IEquals(name, "proxy-authorization") ? bh::field::proxy_authorization
                                                        : bh::field::unknown;
        default:
            return bh::field::unknown;
    }
}

// The window copy of buffer_body's reader.
size_t IntoWindow(bh::buffer_body::value_type& window, std::string_view bytes, error_code& ec) {
    if (!window.data) {
        ec = bh::error::need_buffer;
        return 0;
    }
    const size_t n = std::min(bytes.size(), window.size);
    if (n > 0) {
        std::memcpy(window.data, bytes.data(), n);
    }
    window.data = static_cast<char*>(window.data) + n;
    window.size -= n;
    if (n < bytes.size()) {
        ec = bh::error::need_buffer;
    }
    return n;
}

}  // namespace

ChunkedBody::ChunkedBody() {
    body_limit(boost::none);  // a relayed body may be of any length
    static constexpr std::string_view kHeader =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    error_code ec;
    put(boost::asio::buffer(kHeader.data(), kHeader.size()), ec);  // cannot fail
}

size_t ChunkedBody::on_body_impl(StringView bytes, ErrorCode& ec) {
    return IntoWindow(body_, bytes, ec);
}

size_t ChunkedBody::on_chunk_body_impl(std::uint64_t, StringView bytes, ErrorCode& ec) {
    return IntoWindow(body_, bytes, ec);
}

AnswerParser::AnswerParser(std::pmr::memory_resource* arena, bool head, size_t headerLimit)
    : arena_(arena), fields_(arena), headerLimit_(headerLimit), head_(head) {
    fields_.reserve(kFieldsReserved);
}

size_t AnswerParser::Put(std::string_view bytes, error_code& ec) {
    ec = {};
    while (!done_) {
        // A line is text up to CR LF; any other control character ends the header as malformed.
        // One that is longer than the limit is refused as soon as it is longer, ended or not.
        const size_t end = std::min(bytes.size(), headerLimit_);
        size_t at = scanned_;
        for (;;) {
            at = SkipPlainText(bytes.data(), at, end);
            if (at < end && (bytes[at] == '\t' || static_cast<unsigned char>(bytes[at]) >= 0x80)) {
                ++at;  // text as well
                continue;
            }
            break;
        }
        if (at + 1 >= end) {
            if (bytes.size() >= headerLimit_) {
                ec = bh::error::header_limit;
            } else if (at < end && bytes[at] != '\r') {
                ec = bh::error::bad_line_ending;
            }
            return 0;
        }
        if (bytes[at] != '\r' || bytes[at + 1] != '\n') {
            ec = bh::error::bad_line_ending;
            return 0;
        }
        const std::string_view line = bytes.substr(scanned_, at - scanned_);
        scanned_ = at + 2;
        if (version_ == 0) {
            ec = StatusLine(line);
        } else if (line.empty()) {
            Finish();
        } else {
            ec = FieldLine(line);
        }
        if (ec) {
            return 0;
        }
    }
    return scanned_;
}

// "HTTP/1.1 200 OK": the version (1.0 or 1.1), three digits and a reason phrase (maybe empty).
error_code AnswerParser::StatusLine(std::string_view line) {
    if (line.size() < 8 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1')) {
        return bh::error::bad_version;
    }
    if (line.size() < 9 || line[8] != ' ') {
        return bh::error::bad_version;
    }
    if (line.size() < 13 || line[12] != ' ') {
        return bh::error::bad_status;
    }
    unsigned status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return bh::error::bad_status;
        }
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    const std::string_view reason = line.substr(13);
    version_ = 10 + (line[7] - '0');
    status_ = status;
    reason_ = Keep(reason);
    return {};
}

// "Name: value". A line that starts with a space continues the one before (obsolete folding):
// refused, as a proxy may.
error_code AnswerParser::FieldLine(std::string_view line) {
    size_t colon = 0;
    while (colon < line.size() && kTokenChar[static_cast<unsigned char>(line[colon])]) {
        ++colon;
    }
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        return bh::error::bad_field;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = common::TrimBlanks(line.substr(colon + 1));
    const bh::field id = KnownField(name);
    if (id != bh::field::unknown) {
        if (error_code ec = Framing(id, value)) {
            return ec;
        }
    }
    fields_.push_back({id, Keep(name), Keep(value)});
    return {};
}

error_code AnswerParser::Framing(bh::field id, std::string_view value) {
    using common::IEquals;
    switch (id) {
        case bh::field::connection:
        case bh::field::proxy_connection: {
            const bool valid = EachListElement(value, [&](std::string_view token) {
                close_ = close_ || IEquals(token, "close");
                keepAliveAsked_ = keepAliveAsked_ || IEquals(token, "keep-alive");
                return IsToken(token);
            });
            return valid ? error_code{} : error_code{bh::error::bad_value};
        }
        case bh::field::content_length: {
            // A list of one number, maybe repeated; a length next to a transfer coding could
            // frame the body two ways.
            if (transferCoded_) {
                return bh::error::bad_content_length;
            }
            bool conflict = false;
            const bool valid = EachListElement(value, [&](std::string_view digits) {
                uint64_t n = 0;
                if (digits.empty()) {
                    return false;
                }
                for (char c : digits) {
                    const auto digit = static_cast<uint64_t>(c - '0');
                    if (c < '0' || c > '9' || n > (UINT64_MAX - digit) / 10) {
                        return false;
                    }
                    n = n * 10 + digit;
                }
                conflict = conflict || (length_ && *length_ != n);
                length_ = n;
                return !conflict;
            });
            if (conflict) {
                return bh::error::multiple_content_length;
            }
            return valid ? error_code{} : error_code{bh::error::bad_content_length};
        }
        case bh::field::transfer_encoding: {
            // Chunked, when it is the last coding, frames the body; a body with other codings
            // lasts until the connection ends. A coding is a token (parameters, which no
            // coding in use takes, are refused); chunked twice is malformed.
            if (chunked_ || length_) {
                return bh::error::bad_transfer_encoding;
            }
            transferCoded_ = true;
            bool last = false;
            bool twice = false;
            const bool valid = EachListElement(value, [&](std::string_view coding) {
                if (coding.empty()) {
                    return true;
                }
                const bool chunked = IEquals(coding, "chunked");
                twice = twice || (chunked && last);
                last = chunked;
                return IsToken(coding);
            });
            chunked_ = last;
            return valid && !twice ? error_code{} : error_code{bh::error::bad_transfer_encoding};
        }
        default:
            return {};
    }
}

void AnswerParser::Finish() {
    done_ = true;
    noBody_ = head_ || status_ / 100 == 1 || status_ == 204 || status_ == 304;
    if (noBody_ || length_) {
        return;
    }
    if (chunked_) {
        chunks_.emplace();
    } else {
        untilClose_ = true;
    }
}

bool AnswerParser::KeepAlive() const {
    if (version_ >= 11 ? close_ : !keepAliveAsked_) {
        return false;
    }
    return !untilClose_;
}

std::string_view AnswerParser::Keep(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    auto* to = static_cast<char*>(arena_->allocate(text.size(), 1));
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
}

std::string_view AnswerParser::Value(bh::field name) const {
    for (const Field& f : fields_) {
        if (f.id == name) {
            return f.text;
        }
    }
    return {};
}

bool AnswerParser::Has(bh::field name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return f.id == name; });
}

}  // namespace http
