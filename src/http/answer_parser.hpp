#pragma once
// The header of an upstream's answer: Beast's HTTP parser does the framing (status line,
// length, chunked, keep-alive, limits), and the fields go into a flat list in an arena, in the
// order they came, instead of Beast's field set (a tree of separately allocated elements,
// kept sorted without need for a header that is read once and copied out).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace http {

class AnswerParser : public boost::beast::http::basic_parser<false> {
  public:
    // One header line. The accessors are named as Beast's, so code that reads either kind of
    // header is written once.
    struct Field {
        boost::beast::http::field id;
        std::string_view nameText;
        std::string_view text;

        boost::beast::http::field name() const { return id; }
        std::string_view name_string() const { return nameText; }
        std::string_view value() const { return text; }
    };

    // The fields' text is kept in arena, which must outlive the parser.
    explicit AnswerParser(std::pmr::memory_resource* arena);

    unsigned Status() const { return status_; }
    std::string_view Reason() const { return reason_; }
    const std::pmr::vector<Field>& Fields() const { return fields_; }
    // The first value of a field ("" when there is none).
    std::string_view Value(boost::beast::http::field name) const;
    bool Has(boost::beast::http::field name) const;

    // Where body bytes go: as with Beast's buffer_body, a parse stops with need_buffer when
    // the window is full or unset.
    boost::beast::http::buffer_body::value_type& body() { return body_; }

  private:
    using ErrorCode = boost::system::error_code;
    using StringView = boost::beast::string_view;

    std::string_view Keep(StringView text);

    void on_request_impl(boost::beast::http::verb, StringView, StringView, int,
                         ErrorCode&) override {}
    void on_response_impl(int code, StringView reason, int version, ErrorCode& ec) override;
    void on_field_impl(boost::beast::http::field name, StringView nameText, StringView value,
                       ErrorCode& ec) override;
    void on_header_impl(ErrorCode&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
    size_t on_body_impl(StringView bytes, ErrorCode& ec) override;
    void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
    size_t on_chunk_body_impl(std::uint64_t, StringView bytes, ErrorCode& ec) override;
    void on_finish_impl(ErrorCode&) override {}

    std::pmr::memory_resource* arena_;
    std::pmr::vector<Field> fields_;
    unsigned status_ = 0;
    std::string_view reason_;
    boost::beast::http::buffer_body::value_type body_;
};

}  // namespace http
