#pragma once
// The header of an upstream's answer, read in one pass into a flat list of fields in an arena,
// in the order they came: the edge proxy reads each answer's header once and copies it out,
// so it needs neither a sorted field set nor a table lookup of every name. The framing rules
// are those of RFC 9112 as Beast applies them, a little stricter where a proxy should be: a
// folded line, a Content-Length next to any Transfer-Encoding, chunked named twice and a coding
// with parameters are refused. A chunked body is decoded by Beast's parser (ChunkedBody).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

namespace http {

// Decodes a chunked body into a window, as Beast's buffer_body does: a parse stops with
// need_buffer when the window is full or unset. It starts past a header of its own.
class ChunkedBody : public boost::beast::http::basic_parser<false> {
  public:
    ChunkedBody();
    boost::beast::http::buffer_body::value_type& body() { return body_; }

  private:
    using ErrorCode = boost::system::error_code;
    using StringView = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, StringView, StringView, int,
                         ErrorCode&) override {}
    void on_response_impl(int, StringView, int, ErrorCode&) override {}
    void on_field_impl(boost::beast::http::field, StringView, StringView, ErrorCode&) override {}
    void on_header_impl(ErrorCode&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
    size_t on_body_impl(StringView bytes, ErrorCode& ec) override;
    void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
    size_t on_chunk_body_impl(std::uint64_t, StringView bytes, ErrorCode& ec) override;
    void on_finish_impl(ErrorCode&) override {}

    boost::beast::http::buffer_body::value_type body_;
};

class AnswerParser {
  public:
    // One header line. The accessors are named as Beast's, so code that reads either kind of
    // header is written once. name() tells the fields that framing and forwarding act on
    // (Connection and the other hop-by-hop fields, Content-Length, Date); any other is
    // field::unknown.
    struct Field {
        boost::beast::http::field id;
        std::string_view nameText;
        std::string_view text;

        boost::beast::http::field name() const { return id; }
        std::string_view name_string() const { return nameText; }
        std::string_view value() const { return text; }
    };

    // The fields' text is kept in arena, which must outlive the parser. The answer to a HEAD
    // request has no body, whatever its header says.
    AnswerParser(std::pmr::memory_resource* arena, bool head, size_t headerLimit);

    // Reads the header from the front of bytes: everything that has arrived, the same bytes
    // again (and more) on the next call until the header is complete. Returns the header's
    // size once it is, 0 while more is needed; ec tells a malformed or oversized header.
    size_t Put(std::string_view bytes, boost::system::error_code& ec);
    bool HeaderDone() const { return done_; }

    unsigned Status() const { return status_; }
    std::string_view Reason() const { return reason_; }
    const std::pmr::vector<Field>& Fields() const { return fields_; }
    // The first value of a field that name() tells ("" when there is none).
    std::string_view Value(boost::beast::http::field name) const;
    bool Has(boost::beast::http::field name) const;

    // The body: none, of a known length, chunked (decoded by Chunks()), or until the
    // connection ends (neither).
    bool NoBody() const { return noBody_; }
    std::optional<uint64_t> ContentLength() const { return length_; }
    bool Chunked() const { return chunks_.has_value(); }
    ChunkedBody& Chunks() { return *chunks_; }
    // Nothing of the body is left to read.
    bool BodyDone() const { return noBody_ || length_ == 0; }
    // The connection may carry another exchange once the body is read.
    bool KeepAlive() const;

  private:
    boost::system::error_code StatusLine(std::string_view line);
    boost::system::error_code FieldLine(std::string_view line);
    boost::system::error_code Framing(boost::beast::http::field id, std::string_view value);
    void Finish();
    std::string_view Keep(std::string_view text);

    std::pmr::memory_resource* arena_;
    std::pmr::vector<Field> fields_;
    size_t headerLimit_;
    size_t scanned_ = 0;  // bytes of whole lines read
    bool head_;
    bool done_ = false;
    unsigned status_ = 0;
    int version_ = 0;
    std::string_view reason_;
    std::optional<uint64_t> length_;
    bool transferCoded_ = false;
    bool chunked_ = false;
    bool close_ = false;
    bool keepAliveAsked_ = false;
    bool noBody_ = false;
    bool untilClose_ = false;
    std::optional<ChunkedBody> chunks_;
};

}  // namespace http
