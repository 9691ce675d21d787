// Unit tests of the terminal's pure parts: the login data decoder, the terminal size reading,
// the pseudo-terminal mode list and the shell output decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/fixtures.hpp"
#include "terminal/handler.hpp"
#include "terminal/output_decoder.hpp"
#include "terminal/ssh_client.hpp"

namespace {

using termtest::Base64;

// Each case is base64 of a JSON text. A missing or null field keeps its default (user root, port
// 22, empty password and address), key names match whatever their case, and unknown keys are
// skipped. Space around the JSON and non-ASCII text are also accepted.
TEST(DecodedMsgToSSHClient, ReadsLoginDataWithDefaults) {
    struct Case {
        std::string json;
        std::string user, password, ip;
        int64_t port;
    };
    const std::vector<Case> cases = {
        {R"({"ipaddress":"10.0.0.2","password":"pw"})", "root", "pw", "10.0.0.2", 22},
        {R"({"username":"nv","password":"p","ipaddress":"h","port":2222})", "nv", "p", "h", 2222},
        {R"({"UserName":"a","PASSWORD":"b","IpAddress":"c","Port":1,"extra":[1]})", "a", "b", "c",
         1},
        {R"({"username":null,"port":null})", "root", "", "", 22},
        {"null", "root", "", "", 22},
        {" {\"password\":\"中文\"} \n", "root", "中文", "", 22},
    };
    for (const auto& c : cases) {
        // Base64 here is the fixtures' padded standard-alphabet encoder.
        auto client = terminal::DecodedMsgToSSHClient(Base64(c.json));
        ASSERT_TRUE(client.ok()) << c.json << ": " << client.error();
        EXPECT_EQ(client->Username, c.user) << c.json;
        EXPECT_EQ(client->Password, c.password) << c.json;
        EXPECT_EQ(client->IpAddress, c.ip) << c.json;
        EXPECT_EQ(client->Port, c.port) << c.json;
    }
}

// Each failure's error() text must match its expected string exactly.
TEST(DecodedMsgToSSHClient, FailsOnBadInput) {
    struct Case {
        std::string msg;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end of JSON input"},
        {Base64("   "), "unexpected end of JSON input"},
        {Base64(R"({"ipaddress":"h")"), "unexpected end of JSON input"},
        {Base64(R"({"port":"22"})"), "json: cannot unmarshal string into field port of type int64"},
        {Base64(R"({"port":22.5})"), "json: cannot unmarshal number into field port of type int64"},
        {Base64(R"({"ipaddress":"h"} x)"), "invalid character 'x' in JSON input at offset 18"},
        {Base64("[1]"), "json: cannot unmarshal array into field SSHClient of type record"},
        {"e30", "illegal base64 data at input byte 3"},       // "{}" without padding
        {"e3=0", "illegal base64 data at input byte 2"},      // padding inside a group
        {"e30=e30=", "illegal base64 data at input byte 4"},  // data after padding
        {"e30-", "illegal base64 data at input byte 3"},      // URL alphabet
        {"e 30=", "illegal base64 data at input byte 1"},
    };
    for (const auto& c : cases) {
        auto client = terminal::DecodedMsgToSSHClient(c.msg);
        ASSERT_FALSE(client.ok()) << c.msg;
        EXPECT_EQ(client.error(), c.error) << c.msg;
    }
    // Line breaks inside base64 are ignored.
    auto wrapped = terminal::DecodedMsgToSSHClient("e3\r\n0=");
    EXPECT_TRUE(wrapped.ok());
}

// Reads an optional sign and decimal digits and keeps the low 32 bits, so -1 becomes 0xFFFFFFFF
// and 4294967297 (2^32 + 1) becomes 1. Any other character, a leading space included, or a value
// too large to read gives 0.
TEST(TerminalSize, SignedDecimalLow32Bits) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"150", 150},
        {"0", 0},
        {"+7", 7},
        {"-1", 0xFFFFFFFFu},
        {"4294967297", 1},
        {"abc", 0},
        {"", 0},
        {"12x", 0},
        {" 5", 0},
        {"1e3", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(terminal::TerminalSize(text), want) << text;
    }
}

TEST(TerminalModes, EncodesEchoAndSpeeds) {
    // The length 16 is passed because the expected bytes contain zero bytes, which would end a
    // plain C string early.
    const std::string want(
        "\x35\x00\x00\x00\x01"
        "\x80\x00\x00\x38\x40"
        "\x81\x00\x00\x38\x40"
        "\x00",
        16);
    EXPECT_EQ(terminal::TerminalModes(), want);
}

TEST(ClosingNotice, IsRedTextThenReset) {
    EXPECT_EQ(terminal::kClosingNotice.size(), 28u);
    EXPECT_EQ(terminal::kClosingNotice,
              "\x1b[31m\xe5\xb7\xb2\xe7\xbb\x8f\xe5\x85\xb3\xe9\x97\xad\xe8\xbf\x9e\xe6\x8e\xa5!"
              "\x1b[0m");
}

// Feeds the pieces one read at a time, then ends the stream.
std::string Decode(const std::vector<std::string>& reads) {
    // Feed appends decoded text to out and holds back an incomplete character at the end of a
    // read; Finish then turns whatever is still held into replacement marks.
    terminal::OutputDecoder decoder;
    std::string out;
    for (const auto& r : reads) {
        decoder.Feed(r, out);
    }
    decoder.Finish(out);
    return out;
}

TEST(OutputDecoder, ReplacesBadBytesAndKeepsCharactersWhole) {
    struct Case {
        std::vector<std::string> reads;
        std::string want;
    };
    // Each invalid byte becomes one '@', so overlong, surrogate and out-of-range sequences give
    // one mark per byte, and even a real U+FFFD is shown as '@'. Literals are split wherever the
    // next character is a hex digit, because "\xe4\xb8A" would read the A as part of the escape.
    const std::vector<Case> cases = {
        {{"plain ascii\r\n"}, "plain ascii\r\n"},
        {{"a\xff"
          "b"},
         "a@b"},
        {{"\xef\xbf\xbd"}, "@"},         // a real U+FFFD
        {{"\x80\xbf"}, "@@"},            // lone continuation bytes
        {{"\xc0\xaf"}, "@@"},            // overlong "/"
        {{"\xe0\x80\xaf"}, "@@@"},       // overlong, 3 bytes
        {{"\xed\xa0\x80"}, "@@@"},       // surrogate
        {{"\xf4\x90\x80\x80"}, "@@@@"},  // past U+10FFFF
        {{"\xe4\xb8\xadx"}, "中x"},
        {{"\xe4\xb8"
          "A"},
         "@@A"},                       // cut short by ASCII
        {{"\xe4\xb8"}, "@@"},          // cut short by the end of stream
        {{"\xe4", "\xb8\xad"}, "中"},  // split across reads
        {{"\xe4\xb8", "\xad"}, "中"},
        {{"\xe4", "\xb8", "\xad"}, "中"},
        {{"\xf0\x9f", "\x98", "\x80!"}, "\xf0\x9f\x98\x80!"},
        {{"x\xf0", "\x9f\x98\x80"}, "x\xf0\x9f\x98\x80"},
        {{"\xe4", "A"}, "@A"},        // split, then not a continuation
        {{"\xef\xbf", "\xbd"}, "@"},  // split U+FFFD
        {{"\xe4\xb8", "\xe4\xb8\xad"}, "@@中"},
        {{"\xe4", ""}, "@"},
    };
    for (const auto& c : cases) {
        // Each read is wrapped in brackets, so a failure message shows where the reads were split.
        std::string shown;
        for (const auto& r : c.reads) {
            shown += "[" + r + "]";
        }
        EXPECT_EQ(Decode(c.reads), c.want) << shown;
    }
}

TEST(OutputDecoder, HoldsOnlyTheIncompleteTail) {
    terminal::OutputDecoder decoder;
    std::string out;
    // The two bytes of a three-byte character are held back, and nothing of them reaches out yet.
    decoder.Feed("ab\xe4\xb8", out);
    EXPECT_EQ(out, "ab");  // nothing of the split character yet
    EXPECT_TRUE(decoder.Holding());
    // The literal is split so that c and d are not read as further hex digits of \xad.
    decoder.Feed(
        "\xad"
        "cd",
        out);
    // The held bytes join the first byte of this read to complete the character, and the rest of
    // the read passes straight through.
    EXPECT_EQ(out, "ab中cd");
    EXPECT_FALSE(decoder.Holding());
}

}  // namespace
