#pragma once
// Base64 (RFC 4648) in its two alphabets: standard ("+/", padded with "=") and URL ("-_").
#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class Base64Alphabet { Standard, Url };

// The text of bytes; padded with "=" to a multiple of four characters when pad is set.
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool pad);

// The bytes of a text of the alphabet: groups of four characters, the last one of two or
// three characters, or padded to four with "=" (padding is optional). Anything else (another
// character, a lone last character, "=" elsewhere) gives nullopt. The unused low bits of the
// last character are ignored, as most decoders do.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace common
