// The service's own SHA-256, HMAC-SHA-256, Base64 and secret helpers, checked against
// published test vectors and against OpenSSL on random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>

#include "common/base64.hpp"
#include "common/secure.hpp"
#include "common/sha256.hpp"

namespace {

// Each byte becomes two lowercase digits, high nibble first, so 0xab gives "ab".
std::string Hex(const common::Sha256::Digest& d) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string RandomBytes(std::mt19937& rng, size_t size) {
    std::string s(size, '\0');
    for (char& c : s) {
        // Only the low 8 bits of each draw are kept. Fixed seeds make every failing input
        // reproducible.
        c = static_cast<char>(rng());
    }
    return s;
}

TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(Hex(common::Sha256::Of("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex(common::Sha256::Of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(common::Sha256::Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The million-'a' vector is fed as 1000 updates of 1000 bytes, so buffering across calls is
    // exercised too.
    common::Sha256 million;
    const std::string a(1000, 'a');
    for (int i = 0; i < 1000; ++i) {
        million.Update(a);
    }
    EXPECT_EQ(Hex(million.Final()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, fed whole and in random pieces.
TEST(Sha256, MatchesOpenSslOnRandomInputsAndSplits) {
    std::mt19937 rng(7);
    // Lengths 0 to 299 cross several 64-byte blocks and the 55/56-byte point where padding spills
    // into a second block.
    for (size_t size = 0; size < 300; ++size) {
        const std::string data = RandomBytes(rng, size);
        unsigned char want[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), want);
        common::Sha256 pieces;
        for (size_t at = 0; at < size;) {
            // Piece sizes run from 0 to 79, so empty updates occur; min keeps the last piece
            // inside the data.
            const size_t n = std::min<size_t>(size - at, rng() % 80);
            pieces.Update(data.data() + at, n);
            at += n;
        }
        const auto whole = common::Sha256::Of(data);
        const auto split = pieces.Final();
        ASSERT_EQ(0, std::memcmp(whole.data(), want, sizeof want)) << "length " << size;
        ASSERT_EQ(0, std::memcmp(split.data(), want, sizeof want)) << "length " << size;
    }
}

TEST(HmacSha256, MatchesOpenSslForKeysAroundTheBlockSize) {
    std::mt19937 rng(11);
    // Keys longer than the 64-byte block are hashed first and shorter ones are zero-padded, so
    // sizes on both sides of 64 take different paths.
    for (size_t keySize : {0, 1, 31, 32, 63, 64, 65, 100, 200}) {
        const std::string key = RandomBytes(rng, keySize);
        const common::HmacSha256 hmac(key);
        for (size_t size : {0, 1, 55, 56, 64, 119, 120, 1000}) {
            const std::string data = RandomBytes(rng, size);
            unsigned char want[EVP_MAX_MD_SIZE];
            unsigned int wantSize = 0;
            HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, &wantSize);
            const std::string_view view(data);
            // The same code whether the text comes whole or in pieces, and again from the
            // same key (each code starts from copies of the keyed states).
            const auto whole = hmac.Code(view);
            // Splitting at size/3 gives, for 1000 bytes, pieces of 333 and 667; for size 0 both
            // pieces are empty.
            const auto pieces = hmac.Code(view.substr(0, size / 3), view.substr(size / 3));
            ASSERT_EQ(wantSize, whole.size());
            ASSERT_EQ(0, std::memcmp(whole.data(), want, wantSize)) << keySize << "/" << size;
            ASSERT_EQ(0, std::memcmp(pieces.data(), want, wantSize)) << keySize << "/" << size;
        }
    }
}

TEST(Base64, EncodesAsOpenSslAndDecodesBack) {
    std::mt19937 rng(3);
    for (size_t size = 0; size < 200; ++size) {
        const std::string data = RandomBytes(rng, size);
        // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating
        // NUL, hence the +1. For 4 bytes that is 9; the string is then cut to the returned length,
        // 8.
        std::string want(4 * ((size + 2) / 3) + 1, '\0');
        want.resize(static_cast<size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(want.data()),
            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(size))));
        const std::string padded =
            common::Base64Encode(data, common::Base64Alphabet::Standard, true);
        ASSERT_EQ(padded, want);
        // The URL form is derived from the reference: padding is stripped, then '+' becomes '-'
        // and '/' becomes '_'.
        std::string url = want;
        while (!url.empty() && url.back() == '=') {
            url.pop_back();
        }
        for (char& c : url) {
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        }
        ASSERT_EQ(common::Base64Encode(data, common::Base64Alphabet::Url, false), url);
        ASSERT_EQ(common::Base64Decode(padded, common::Base64Alphabet::Standard), data);
        ASSERT_EQ(common::Base64Decode(url, common::Base64Alphabet::Url), data);
    }
}

TEST(Base64, DecodeRefusesMalformedText) {
    using common::Base64Alphabet;
    struct Case {
        const char* text;
        Base64Alphabet alphabet;
        const char* want;  // nullptr: refused
    };
    // The last four rows show "+/+/" and "-_-_" decode to the same bytes, each accepted only in
    // its own alphabet.
    const Case cases[] = {
        {"", Base64Alphabet::Standard, ""},
        {"QQ", Base64Alphabet::Standard, "A"},     // padding is optional
        {"QQ==", Base64Alphabet::Standard, "A"},   //
        {"QUI=", Base64Alphabet::Standard, "AB"},  //
        {"QR==", Base64Alphabet::Standard, "A"},   // unused low bits ignored
        {"Q", Base64Alphabet::Standard, nullptr},  // a lone last character
        {"QUJDR", Base64Alphabet::Standard, nullptr},
        {"Q===", Base64Alphabet::Standard, nullptr},
        {"====", Base64Alphabet::Standard, nullptr},
        {"QQ=", Base64Alphabet::Standard, nullptr},   // padding short of four
        {"QQ=A", Base64Alphabet::Standard, nullptr},  // "=" inside
        {"Q=Q=", Base64Alphabet::Standard, nullptr},
        {"QUJD\n", Base64Alphabet::Standard, nullptr},
        {"+/+/", Base64Alphabet::Standard, "\xfb\xff\xbf"},
        {"-_-_", Base64Alphabet::Standard, nullptr},  // the other alphabet
        {"+/+/", Base64Alphabet::Url, nullptr},
        {"-_-_", Base64Alphabet::Url, "\xfb\xff\xbf"},
    };
    for (const Case& c : cases) {
        const auto got = common::Base64Decode(c.text, c.alphabet);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            EXPECT_EQ(got, std::string(c.want)) << c.text;
        }
    }
}

TEST(Secure, EqualityCleanseAndRandomBytes) {
    EXPECT_TRUE(common::ConstantTimeEqual("abc", "abc", 3));
    EXPECT_FALSE(common::ConstantTimeEqual("abc", "abd", 3));
    // A length of 0 compares nothing, so any two buffers are equal.
    EXPECT_TRUE(common::ConstantTimeEqual("a", "b", 0));
    // A difference in any byte, in the word-sized steps and in the tail after them.
    for (size_t size = 1; size <= 40; ++size) {
        std::string x(size, 'k');
        // std::string(x) is a separate copy, so equal content is compared at two different
        // addresses.
        ASSERT_TRUE(common::ConstantTimeEqual(x.data(), std::string(x).data(), size));
        for (size_t at = 0; at < size; ++at) {
            std::string y = x;
            y[at] ^= 0x01;
            ASSERT_FALSE(common::ConstantTimeEqual(x.data(), y.data(), size)) << size << "/" << at;
        }
    }
    char secret[] = "secret";
    // sizeof covers the terminating NUL too, so all seven bytes must be zero afterwards.
    common::Cleanse(secret, sizeof secret);
    EXPECT_EQ(std::string(secret, sizeof secret), std::string(sizeof secret, '\0'));
    // Two draws of 32 bytes that agree would mean no randomness at all.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(common::RandomBytes(a, sizeof a));
    ASSERT_TRUE(common::RandomBytes(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

}  // namespace
