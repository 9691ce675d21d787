// daemon.json edits with a recording systemctl first in PATH, and the form field reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "docker/daemon_config.hpp"
#include "docker/form.hpp"
#include "support/temp_dir.hpp"

namespace {

// Each test gets a script named systemctl that appends its arguments to systemctl.log. It is
// placed first on PATH so the docker restart that AddInsecureRegistry runs is recorded there.
// TearDown restores the old PATH.
class DaemonConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::WriteText(dir_.File("systemctl"),
                            "#!/bin/sh\necho \"$*\" >> " + dir_.File("systemctl.log") + "\n");
        ::chmod(dir_.File("systemctl").c_str(), 0755);
        // An unset PATH is kept as empty text, so the test PATH becomes the temp directory
        // followed by a colon.
        oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

    std::string Restarts() const { return testutil::ReadText(dir_.File("systemctl.log")); }
    std::string File() const { return testutil::ReadText(path_); }

    testutil::TempDir dir_;
    std::string path_ = dir_.File("daemon.json");
    std::string oldPath_;
};

TEST_F(DaemonConfig, AddsBesideOtherKeysInTheFileFormat) {
    testutil::WriteText(path_, R"({"runtimes":{"nvidia":{"path":"nvidia-container-runtime",)"
                               R"("runtimeArgs":[]}},"max-concurrent-downloads":3,)"
                               R"("ratio":1.5,"whole":2.0,"label":"a<b>&c"})");
    auto added = docker::AddInsecureRegistry(path_, "http://r.example");
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_TRUE(*added);
    EXPECT_EQ(File(),
              "{\n"
              "    \"insecure-registries\": [\n"
              "        \"http://r.example\"\n"
              "    ],\n"
              "    \"label\": \"a\\u003cb\\u003e\\u0026c\",\n"
              "    \"max-concurrent-downloads\": 3,\n"
              "    \"ratio\": 1.5,\n"
              "    \"runtimes\": {\n"
              "        \"nvidia\": {\n"
              "            \"path\": \"nvidia-container-runtime\",\n"
              "            \"runtimeArgs\": []\n"
              "        }\n"
              "    },\n"
              "    \"whole\": 2\n"
              "}");
    EXPECT_EQ(Restarts(), "restart docker\n");

    // Already listed: the same bytes, so no rewrite and no restart.
    struct stat before {
    }, after{};
    ::stat(path_.c_str(), &before);
    added = docker::AddInsecureRegistry(path_, "http://r.example");
    ASSERT_TRUE(added.ok());
    EXPECT_FALSE(*added);
    ::stat(path_.c_str(), &after);
    // An unchanged inode shows the file was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(Restarts(), "restart docker\n");

    // Comparison is exact: the host without the scheme is another entry, appended last.
    ASSERT_TRUE(docker::AddInsecureRegistry(path_, "r.example").ok());
    auto list = docker::InsecureRegistries(path_);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->dump(), R"(["http://r.example","r.example"])");
    // Adding a new entry rewrites and restarts again, so the log now holds two restarts.
    EXPECT_EQ(Restarts(), "restart docker\nrestart docker\n");
}

TEST_F(DaemonConfig, MissingEmptyAndOddLists) {
    auto missing = docker::InsecureRegistries(path_);
    EXPECT_FALSE(missing.ok());
    ASSERT_TRUE(docker::AddInsecureRegistry(path_, "").ok());  // a missing url adds ""
    EXPECT_EQ(File(), "{\n    \"insecure-registries\": [\n        \"\"\n    ]\n}");
    // A file created from nothing gets mode 0666 less the process umask.
    EXPECT_EQ(testutil::ModeOf(path_), 0666u & ~testutil::CurrentUmask());

    struct Case {
        std::string content;
        std::string list;  // afterwards
    };
    // Empty content counts as an empty object, and a single string is replaced by a list. An
    // existing list keeps its non-string items, and "R" is appended only when no item equals it.
    const Case cases[] = {
        {"", R"(["R"])"},
        {R"({"insecure-registries":"R"})", R"(["R"])"},
        {R"({"insecure-registries":[1,null,"R"]})", R"([1,null,"R"])"},
        {R"({"insecure-registries":[1,"x"]})", R"([1,"x","R"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        testutil::WriteText(path_, c.content);
        ASSERT_TRUE(docker::AddInsecureRegistry(path_, "R").ok());
        EXPECT_EQ(docker::InsecureRegistries(path_)->dump(), c.list);
    }
    testutil::WriteText(path_, R"({"debug":true})");
    // An object without the key is not an error: the list comes back as null.
    auto absent = docker::InsecureRegistries(path_);
    ASSERT_TRUE(absent.ok());
    EXPECT_TRUE(absent->is_null());
}

TEST_F(DaemonConfig, ContentThatIsNotAnObjectIsLeftAlone) {
    // Truncated JSON, any value that is not an object, and trailing text after an object are all
    // refused; the file keeps its bytes and nothing is restarted.
    for (const char* content : {"{\"a\":", "[]", "null", "\"text\"", "{} x"}) {
        SCOPED_TRACE(content);
        testutil::WriteText(path_, content);
        EXPECT_FALSE(docker::AddInsecureRegistry(path_, "R").ok());
        EXPECT_EQ(File(), content);
        EXPECT_FALSE(docker::InsecureRegistries(path_).ok());
    }
    EXPECT_EQ(Restarts(), "");
}

// FormValue reads one field from a url-encoded or multipart body. Url-encoded values are
// percent-decoded with + as a blank, and the charset parameter is ignored. Multipart needs a
// boundary parameter, quoted or not, equal to the body's. Parts are matched by their name
// parameter, not by filename, and the header name matches in any case. An absent field, another
// content type or an unterminated part all give an empty string.
TEST(FormValue, EncodedAndMultipartBodies) {
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"url\"\r\n"
        "Content-Type: text/plain\r\n\r\nfile content\r\n"
        "--XyZ\r\ncontent-disposition: form-data; name=\"url\"\r\n\r\nhttp://a.b:5000\r\n"
        "--XyZ--\r\n";
    struct Case {
        std::string type, body, expected;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "a=1&url=http%3A%2F%2Fh%3A5000+x", "http://h:5000 x"},
        {"application/x-www-form-urlencoded; charset=UTF-8", "url=", ""},
        {"application/x-www-form-urlencoded", "other=1", ""},
        {"multipart/form-data; boundary=XyZ", multipart, "http://a.b:5000"},
        {"multipart/form-data; boundary=\"XyZ\"", multipart, "http://a.b:5000"},
        {"multipart/form-data; boundary=Other", multipart, ""},
        {"multipart/form-data", multipart, ""},
        {"application/json", R"({"url":"x"})", ""},
        {"multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; "
         "name=\"url\"\r\n\r\nunterminated",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.body);
        EXPECT_EQ(docker::FormValue(c.type, c.body, "url"), c.expected);
    }
}

}  // namespace
