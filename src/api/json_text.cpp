#include "api/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace api {

// Literals are appended with their lengths ("..."sv): appending a C string is an out-of-line
// call that measures it first.
using namespace std::string_view_literals;

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none (an overlong form,
// a surrogate, a code point above U+10FFFF, a stray or missing continuation byte).
size_t SequenceLength(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    unsigned c = at(i);
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(i + 1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

template <class T>
void AppendNumber(std::string& out, T value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Runs that need no escape are copied whole.
        size_t run = i;
        while (run < s.size()) {
            auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c == '"' || c == '\\') {
                break;
            }
            if (c < 0x80) {
                ++run;
                continue;
            }
            size_t n = SequenceLength(s, run);
            if (n == 0) {
                break;
            }
            run += n;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Invalid UTF-8: nlohmann's recovery (which bytes one replacement stands for) is
            // the reference, so the rest of the string is left to it. Rare: text from the
            // device's own files and commands.
            std::string rest =
                nlohmann::ordered_json(std::string(s.substr(i)))
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            out.append(rest, 1, rest.size() - 1);  // without its opening quote
            return;
        }
        switch (c) {
            case '"':
                out += "\\\""sv;
                break;
            case '\\':
                out += "\\\\"sv;
                break;
            case '\b':
                out += "\\b"sv;
                break;
            case '\f':
                out += "\\f"sv;
                break;
            case '\n':
                out += "\\n"sv;
                break;
            case '\r':
                out += "\\r"sv;
                break;
            case '\t':
                out += "\\t"sv;
                break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, sizeof esc);
                break;
            }
        }
        ++i;
    }
    out += '"';
}

void AppendJson(std::string& out, const nlohmann::ordered_json& j) {
    using Type = nlohmann::ordered_json::value_t;
    switch (j.type()) {
        case Type::null:
            out += "null"sv;
            return;
        case Type::boolean:
            out += j.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            AppendNumber(out, j.get<int64_t>());
            return;
        case Type::number_unsigned:
            AppendNumber(out, j.get<uint64_t>());
            return;
        case Type::number_float: {
            double d = j.get<double>();
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) {
                AppendNumber(out, static_cast<int64_t>(d));
            } else {
                out += j.dump();  // nlohmann's shortest form, "null" for NaN and infinities
            }
            return;
        }
        case Type::string:
            AppendJsonString(out, j.get_ref<const std::string&>());
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& e : j) {
                if (!first) {
                    out += ',';
                }
                first = false;
                AppendJson(out, e);
            }
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : j.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                AppendJsonString(out, key);
                out += ':';
                AppendJson(out, value);
            }
            out += '}';
            return;
        }
        default:
            // Binary values and the parser's "discarded" marker: not part of any answer.
            out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return;
    }
}

}  // namespace api
