/*
 * Tables of input and expected output for the string and path helpers in common/text. They cover
 * marker extraction, trimming of ASCII and Unicode white space, splitting, strict decimal parsing
 * into 64-bit integers, two path cleaners, ASCII-only case-insensitive comparison and errno texts.
 * One path test checks every short path against a segment-by-segment reference, so any difference
 * names the exact path.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <vector>

namespace {

TEST(Between, Table) {
    struct Case {
        const char* text;
        const char* start;
        const char* end;
        const char* want;
    };
    // Between finds the first start marker, then the first end marker after it, and returns the
    // text between them, or empty when either marker is missing; an empty start matches at offset
    // 0, so "abc" with "" and "c" gives "ab".
    const Case cases[] = {
        {"a[b]c", "[", "]", "b"},
        {"a[bc", "[", "]", ""},        // end marker missing
        {"a]b[c", "[", "]", ""},       // end only before start
        {"abc", "x", "c", ""},         // start marker missing
        {"a[]c", "[", "]", ""},        // nothing between
        {"a[b]c[d]", "[", "]", "b"},   // first occurrences
        {"a[b[c]d", "[", "]", "b[c"},  // first start, first end after it
        {"abc", "", "c", "ab"},        // empty start matches at the beginning
        {"abc", "a", "", ""},          // empty end matches at once
        {"<Key>x/y.deb</Key><Key>z</Key>", "<Key>", "</Key>", "x/y.deb"},
        {"deb http://h/x main", "http://", "/", "h"},
        {"ab", "ab", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::Between(c.text, c.start, c.end), c.want)
            << c.text << " [" << c.start << "," << c.end << "]";
    }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\v\f x", "x"},
        {"\xC2\xA0k=v\xC2\xA0", "k=v"},                  // no-break space
        {"\xC2\x85x\xC2\x85", "x"},                      // next line
        {"\xE3\x80\x80x\xE2\x80\x83", "x"},              // ideographic space, em space
        {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF", "x"},  // line/paragraph sep, narrow nbsp
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},              // ogham mark, medium math space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: not space
        {"\xC3\xA9", "\xC3\xA9"},                                    // é stays
        {"x\xC2", "x\xC2"},                                          // stray lead byte stays
        {" \xC2\xA0 \t", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::TrimSpace(c.in), c.want) << c.in;
    }
}

TEST(Split, Table) {
    using V = std::vector<std::string>;
    // Empty fields are kept, and empty input gives one empty field; an empty separator splits by
    // UTF-8 character, so the two-byte character stays whole.
    EXPECT_EQ(common::Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
    EXPECT_EQ(common::Split(",a,", ","), (V{"", "a", ""}));
    EXPECT_EQ(common::Split("", ","), (V{""}));
    EXPECT_EQ(common::Split("a::b", "::"), (V{"a", "b"}));
    EXPECT_EQ(common::Split("abc", ";"), (V{"abc"}));
    EXPECT_EQ(common::Split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
}

TEST(ParseInt64, Table) {
    struct Case {
        const char* in;
        bool ok;
        long long want;
    };
    // Only an optional sign followed by decimal digits within the 64-bit range is accepted;
    // spaces, hex, decimals, doubled signs and overflow all fail.
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"+7", true, 7},
        {"-7", true, -7},
        {"007", true, 7},
        {"9223372036854775807", true, LLONG_MAX},
        {"-9223372036854775808", true, LLONG_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1a", false, 0},
        {"0x10", false, 0},
        {"1.0", false, 0},
        {"\xEF\xBC\x91", false, 0},  // full-width digit one
    };
    for (const Case& c : cases) {
        // The preset value shows success really stores the result; after a failure the value is
        // not checked.
        long long got = -12345;
        EXPECT_EQ(common::ParseInt64(c.in, got), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.in;
        }
    }
}

// Both cleaners side by side: CleanPath keeps a relative path relative (file names of the
// configuration), CleanRootedPath takes it from the root (URL paths).
TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* clean;
        const char* rooted;
    };
    // The empty path cleans to "."; the rooted form always starts at "/", so any ".." above the
    // root is dropped.
    const Case cases[] = {
        {"", ".", "/"},
        {".", ".", "/"},
        {"..", "..", "/"},
        {"/", "/", "/"},
        {"//", "/", "/"},
        {"abc/", "abc", "/abc"},
        {"/abc/", "/abc", "/abc"},
        {"a//b", "a/b", "/a/b"},
        {"a/./b", "a/b", "/a/b"},
        {"a/b/..", "a", "/a"},
        {"a/../..", "..", "/"},
        {"../../a", "../../a", "/a"},
        {"/../a", "/a", "/a"},
        {"/a/b/../../..", "/", "/"},
        {"/a/..", "/", "/"},
        {"conf/./user.cfg", "conf/user.cfg", "/conf/user.cfg"},
        {"//a//b/./c/..", "/a/b", "/a/b"},
        {"a/./b/../../c", "c", "/c"},
        {"/..a/b../...", "/..a/b../...", "/..a/b../..."},
        {"/log/../dist//x/", "/dist/x", "/dist/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::CleanPath(c.in), c.clean) << c.in;
        EXPECT_EQ(common::CleanRootedPath(c.in), c.rooted) << c.in;
    }
}

// Every path of up to eight of "/", "." and "a" against cleaning done the long way: split,
// drop empty and "." segments, let ".." remove the one before it (or stay, leading a relative
// path), join.
TEST(CleanPath, AllShortPathsMatchTheSegmentRules) {
    auto reference = [](const std::string& p) -> std::string {
        if (p.empty()) {
            return ".";
        }
        const bool rooted = p[0] == '/';
        std::vector<std::string> kept;
        std::stringstream in(p);
        for (std::string segment; std::getline(in, segment, '/');) {
            if (segment.empty() || segment == ".") {
                continue;
            }
            if (segment != "..") {
                kept.push_back(segment);
            } else if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(segment);
            }
        }
        std::string out = rooted ? "/" : "";
        for (size_t i = 0; i < kept.size(); ++i) {
            out += (i > 0 ? "/" : "") + kept[i];
        }
        return out.empty() ? "." : out;
    };
    // Builds every string of length 0 to 8 over the three characters: 1+3+...+6561 = 9841 paths.
    std::vector<std::string> paths{""};
    // begin and end bound the strings of the previous length; each of them is extended by each of
    // the three characters.
    for (size_t begin = 0, length = 0; length < 8; ++length) {
        const size_t end = paths.size();
        for (size_t i = begin; i < end; ++i) {
            for (char c : {'/', '.', 'a'}) {
                paths.push_back(paths[i] + c);
            }
        }
        begin = end;
    }
    for (const std::string& p : paths) {
        ASSERT_EQ(common::CleanPath(p), reference(p)) << p;
        // The rooted cleaner must match the reference applied to the path with "/" in front.
        ASSERT_EQ(common::CleanRootedPath(p), reference("/" + p)) << p;
    }
}

TEST(IEquals, AsciiLettersOnlyFoldCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // Only ASCII letters fold: other bytes must match exactly over the whole length, including
    // bytes after a NUL.
    const Case cases[] = {
        {"", "", true},
        {"Content-Type", "content-type", true},
        {"100-CONTINUE", "100-continue", true},
        {"keep-alive", "keep-alive ", false},
        {"a", "b", false},
        {"[", "{", false},                                                  // not letters
        {"@", "`", false},                                                  // 'A'-1 and 'a'-1
        {std::string_view("a\0b", 3), std::string_view("A\0c", 3), false},  // past a NUL byte
        {"\xc3\x84", "\xc3\xa4", false},                                    // no Unicode folding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::IEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Both argument orders are checked, so the comparison must be symmetric.
        EXPECT_EQ(common::IEquals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    // The static_assert shows IEquals can be evaluated at compile time.
    static_assert(common::IEquals("Cookie", "COOKIE"));
}

TEST(ErrnoText, LowerCaseSystemText) {
    // These are the same lower-case texts that appear after the prefixes in the error messages of
    // the other tests.
    EXPECT_EQ(common::ErrnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(common::ErrnoText(EACCES), "permission denied");
    EXPECT_EQ(common::ErrnoText(EIO), "input/output error");
}

}  // namespace
