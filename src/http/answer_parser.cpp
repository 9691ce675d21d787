#include "http/answer_parser.hpp"

#include <algorithm>
#include <cstring>

namespace bh = boost::beast::http;

namespace http {

namespace {

// Room for a common answer's fields at once (nginx sends eight).
constexpr size_t kFieldsReserved = 16;

}  // namespace

AnswerParser::AnswerParser(std::pmr::memory_resource* arena) : arena_(arena), fields_(arena) {
    fields_.reserve(kFieldsReserved);
}

std::string_view AnswerParser::Keep(StringView text) {
    if (text.empty()) {
        return {};
    }
    auto* to = static_cast<char*>(arena_->allocate(text.size(), 1));
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
}

void AnswerParser::on_response_impl(int code, StringView reason, int, ErrorCode&) {
    status_ = static_cast<unsigned>(code);
    reason_ = Keep(reason);
}

void AnswerParser::on_field_impl(bh::field name, StringView nameText, StringView value,
                                 ErrorCode&) {
    fields_.push_back({name, Keep(nameText), Keep(value)});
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

size_t AnswerParser::on_body_impl(StringView bytes, ErrorCode& ec) {
    if (!body_.data) {
        ec = bh::error::need_buffer;
        return 0;
    }
    const size_t n = std::min(bytes.size(), body_.size);
    if (n > 0) {
        std::memcpy(body_.data, bytes.data(), n);
    }
    body_.data = static_cast<char*>(body_.data) + n;
    body_.size -= n;
    if (n < bytes.size()) {
        ec = bh::error::need_buffer;
    }
    return n;
}

size_t AnswerParser::on_chunk_body_impl(std::uint64_t, StringView bytes, ErrorCode& ec) {
    return on_body_impl(bytes, ec);
}

}  // namespace http
