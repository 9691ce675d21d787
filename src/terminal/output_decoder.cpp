#include "terminal/output_decoder.hpp"

#include <cstdint>

namespace terminal {

namespace {

constexpr char kInvalid = '@';

// Length of the sequence that lead byte b begins (0 when b cannot begin one), and the range of
// the byte that follows it (overlong forms, surrogates and values past U+10FFFF excluded).
struct Lead {
    int length;
    uint8_t low;
    uint8_t high;
};

Lead Classify(uint8_t b) {
    if (b < 0x80) {
        return {1, 0, 0};
    }
    if (b >= 0xC2 && b <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (b == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (b >= 0xE1 && b <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (b == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

enum class Step { Whole, Invalid, Incomplete };

// Examines the character that starts at s[0]; *length is its byte count when Whole.
Step Examine(std::string_view s, int* length) {
    auto b = static_cast<uint8_t>(s[0]);
    Lead lead = Classify(b);
    if (lead.length == 0) {
        return Step::Invalid;
    }
    for (int i = 1; i < lead.length; ++i) {
        if (static_cast<size_t>(i) >= s.size()) {
            return Step::Incomplete;
        }
        auto c = static_cast<uint8_t>(s[i]);
        uint8_t low = i == 1 ? lead.low : 0x80;
        uint8_t high = i == 1 ? lead.high : 0xBF;
        if (c < low || c > high) {
            return Step::Invalid;
        }
    }
    *length = lead.length;
    return Step::Whole;
}

// A whole multi-byte character; U+FFFD (EF BF BD) reads the same as a bad byte.
void AppendCharacter(std::string_view c, std::string& out) {
    if (c == "\xEF\xBF\xBD") {
        out += kInvalid;
    } else {
        out.append(c);
    }
}

// Decodes whole characters of s into out; returns how many bytes were used (the rest is an
// incomplete character, unless atEnd).
size_t DecodeInto(std::string_view s, std::string& out, bool atEnd) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            // Runs of ASCII, the bulk of shell output, are copied in one go.
            size_t j = i + 1;
            while (j < s.size() && static_cast<uint8_t>(s[j]) < 0x80) {
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        int length = 0;
        Step step = Examine(s.substr(i), &length);
        if (step == Step::Incomplete && !atEnd) {
            return i;
        }
        if (step != Step::Whole) {
            out += kInvalid;
            ++i;
            continue;
        }
        AppendCharacter(s.substr(i, static_cast<size_t>(length)), out);
        i += static_cast<size_t>(length);
    }
    return i;
}

}  // namespace

void OutputDecoder::Feed(std::string_view data, std::string& out) {
    // A held character is completed (or found invalid) with the first bytes of this read.
    while (!held_.empty()) {
        std::string probe = held_;
        probe.append(data.data(), data.size() < 3 ? data.size() : 3);
        int length = 0;
        Step step = Examine(probe, &length);
        if (step == Step::Incomplete) {
            held_ = std::move(probe);  // all of data is in probe: wait for more
            return;
        }
        if (step == Step::Invalid) {
            out += kInvalid;
            held_.erase(0, 1);
            continue;
        }
        AppendCharacter(std::string_view(probe).substr(0, static_cast<size_t>(length)), out);
        // held_ is the incomplete start of this character, so the rest comes from data.
        data.remove_prefix(static_cast<size_t>(length) - held_.size());
        held_.clear();
    }
    size_t used = DecodeInto(data, out, false);
    held_.assign(data.data() + used, data.size() - used);
}

void OutputDecoder::Finish(std::string& out) {
    if (!held_.empty()) {
        DecodeInto(held_, out, true);
        held_.clear();
    }
}

}  // namespace terminal
