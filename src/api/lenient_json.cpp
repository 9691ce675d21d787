/*
 * Gives the JSON type names used in decode errors, and parses the first JSON value of a request
 * body within fixed bounds. ParseFirstValue skips leading whitespace and answers "EOF" when
 * nothing is left. It then runs the library's SAX parser in non-strict mode through BoundedSax,
 * which counts every value and every open container before passing the event to the library's tree
 * builder. When a bound is passed, BoundedSax sets a flag and returns false, which stops the
 * parse. ParseFirstValue checks that flag before the general error, so an oversized document gets
 * its own message.
 */
#include "api/lenient_json.hpp"

#include <cctype>

namespace api {
namespace detail {

// Integers, unsigned numbers and floats all fall to the default and are reported as "number", so
// messages name JSON's kinds rather than the library's.
std::string JsonTypeName(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

}  // namespace detail

namespace {

// Builds the tree through the library's own builder, refusing documents with more values or
// deeper nesting than a request of this service ever has: a tree costs many times the bytes
// of its text, and these bounds keep it near the body's size.
class BoundedSax {
  public:
    using Json = nlohmann::json;
    // The false tells the builder to record errors through is_errored instead of throwing them.
    explicit BoundedSax(Json& out) : dom_(out, false) {}

    bool null() { return Count() && dom_.null(); }
    bool boolean(bool v) { return Count() && dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return Count() && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return Count() && dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return Count() && dom_.string(v); }
    bool binary(Json::binary_t& v) { return Count() && dom_.binary(v); }
    // Open checks depth first and then counts the container itself as a value, so every object or
    // array counts against both bounds.
    bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return Count() && dom_.key(v); }
    // Closing a container gives back one level of depth but not its value count, which keeps
    // growing over the whole document.
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // Syntax errors go straight to the builder, which records them for is_errored.
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
        return dom_.parse_error(at, token, ex);
    }
    bool is_errored() const { return dom_.is_errored(); }
    bool Exceeded() const { return exceeded_; }

  private:
    // Keys count as values too: with kMaxJsonValues at 20000, the 20001st value or key stops the
    // parse.
    bool Count() {
        if (++values_ > kMaxJsonValues) {
            exceeded_ = true;
            return false;
        }
        return true;
    }
    // Depth rises before the check: 64 nested arrays pass, and the 65th fails.
    bool Open() {
        if (++depth_ > kMaxJsonDepth) {
            exceeded_ = true;
            return false;
        }
        return Count();
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    size_t values_ = 0;
    size_t depth_ = 0;
    bool exceeded_ = false;
};

}  // namespace

common::Result<nlohmann::json> ParseFirstValue(std::string_view text) {
    size_t i = 0;
    // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values,
    // which is undefined.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    // An empty or whitespace-only text counts as end of input.
    if (i == text.size()) {
        return common::Fail("EOF");
    }
    nlohmann::json result;
    BoundedSax sax(result);
    // strict = false: stop after the first complete value and ignore what follows.
    bool ok = nlohmann::json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                        &sax, nlohmann::json::input_format_t::json, false);
    // A stop for exceeding a bound also makes sax_parse return false, so this check must come
    // before the general one, or the size message would never be seen.
    if (sax.Exceeded()) {
        return common::Fail("json: document too large or too deeply nested");
    }
    if (!ok || sax.is_errored()) {
        return common::Fail("invalid character in JSON body");
    }
    return result;
}

}  // namespace api
