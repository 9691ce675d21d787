// The request target's quick split against the URL parser that reads every other target.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <random>

#include "http/context.hpp"

namespace {

TEST(PlainTargetTest, SplitsAsTheUrlParserDoes) {
    const std::string_view pieces[] = {"/", "/",  "?", "a", "Z", "9",    ".",        "..",  "-",
                                       "_", "~",  "!", "$", "&", "'",    "(",        "*",   "+",
                                       ",", ";",  "=", ":", "@", "%",    "%41",      "%2F", "#",
                                       " ", "\"", "[", "|", "^", "\x7f", "\xc3\xa9", "\\",  "{"};
    std::mt19937 rng(17);
    int plain = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string target = rng() % 8 == 0 ? "" : "/";
        for (int n = static_cast<int>(rng() % 10); n > 0; --n) {
            // Mostly characters that need no escape, so that both kinds of target are common.
            const size_t pick = rng() % 4 == 0 ? rng() % std::size(pieces) : rng() % 23;
            target += pieces[pick];
        }
        std::string_view path;
        std::string_view query;
        if (!http::SplitPlainTarget(target, path, query)) {
            // Left to the parser: only targets that it refuses or that hold an escape.
            EXPECT_TRUE(!boost::urls::parse_origin_form(target) ||
                        target.find('%') != std::string::npos)
                << target;
            continue;
        }
        ++plain;
        auto parsed = boost::urls::parse_origin_form(target);
        ASSERT_TRUE(parsed) << target;
        EXPECT_EQ(path, std::string(parsed->path())) << target;
        EXPECT_EQ(query, std::string_view(parsed->encoded_query())) << target;
    }
    EXPECT_GT(plain, 10000);
}

}  // namespace
