/*
 * Converts bytes to base64 text and back, in the standard or URL alphabet. Encoding reads three
 * bytes as one 24-bit value and writes its four 6-bit groups as digits. Decoding maps each
 * character through a reverse table built at compile time from the same alphabet strings, so both
 * directions agree, and emits a byte whenever eight bits are held.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace common {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xff;

// Reverse table: a character's 6-bit value, or kInvalid, which lies outside 0..63, for any
// character not in the alphabet, "=" included.
constexpr std::array<uint8_t, 256> Values(const char* alphabet) {
    std::array<uint8_t, 256> values{};
    for (auto& v : values) {
        v = kInvalid;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return values;
}

constexpr auto kStandardValues = Values(kStandard);
constexpr auto kUrlValues = Values(kUrl);

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
    const char* digits = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{in[i + 1]} << 8;
        }
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        if (rest == 2) {
            out += digits[(v >> 6) & 63];
        }
        if (pad) {
            // One tail byte gives two digits and two "=", two bytes give three digits and one "=":
            // "Ma" becomes "TWE=".
            out.append(3 - rest, '=');
        }
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
    const auto& values = alphabet == Base64Alphabet::Standard ? kStandardValues : kUrlValues;
    if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
        text.remove_suffix(text[text.size() - 2] == '=' ? 2 : 1);
    }
    // A lone last character holds only six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const uint8_t v = values[static_cast<unsigned char>(c)];
        if (v == kInvalid) {
            return std::nullopt;
        }
        // For "TWE": after T and W, 12 bits give byte 77 ('M'); after E, 10 bits give byte 97
        // ('a') and two bits are left over. Only the low bits+8 bits of acc are read, so high bits
        // lost as it wraps do not matter.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace common
