// The remembered-user file: names added once in login order, stored values never returned
// and emptied by the next login, and no name lost when logins overlap.
#include "accounts/user_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using accounts::LookupUser;
using accounts::RememberUser;

// Each test gets a fresh temporary folder with a "conf" subfolder; path_ names a user.cfg inside
// it that does not exist until a test writes it or a call creates it.
class UserFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "conf");
        path_ = (dir_ / "conf" / "user.cfg").string();
    }

    // Reads the file as raw text, so tests compare exact bytes, newlines included.
    std::string Contents() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Truncates and rewrites the file; the temporary stream is flushed and closed at the end of
    // the statement, before any following call reads it.
    void Write(const std::string& text) const { std::ofstream(path_) << text; }

    testutil::TempDir temp_{"ks-userfile-"};
    // Members are built in declaration order, so this must stay after temp_; otherwise Path()
    // would be read from a TempDir not yet built.
    fs::path dir_ = temp_.Path();
    std::string path_;
};

TEST_F(UserFileTest, RememberAddsNamesOnceInLoginOrder) {
    ASSERT_TRUE(RememberUser(path_, "alice").ok());
    ASSERT_TRUE(RememberUser(path_, "bob").ok());
    // A repeated "alice" must add no line and must not move her: the order stays first-login
    // order.
    ASSERT_TRUE(RememberUser(path_, "alice").ok());
    EXPECT_EQ(Contents(), "alice=\nbob=\n");
}

TEST_F(UserFileTest, OlderStoredValueIsNeverReturnedAndEmptiedByLogin) {
    Write("carol=secret\ndave=\n");
    auto user = LookupUser(path_, "carol");
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user->Username, "carol");
    EXPECT_EQ(user->Password, "");
    EXPECT_EQ(Contents(), "carol=secret\ndave=\n") << "a lookup does not rewrite the file";

    // Logging in again empties carol's stored value and keeps dave and the line order.
    ASSERT_TRUE(RememberUser(path_, "carol").ok());
    EXPECT_EQ(Contents(), "carol=\ndave=\n");
}

TEST_F(UserFileTest, MissingFileIsCreatedEmptyMissingFolderFails) {
    // An empty name on a missing file still succeeds: the file is created empty and the Username
    // comes back empty.
    auto user = LookupUser(path_, "");
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user->Username, "");
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(Contents(), "");

    // With the folder gone, neither call may recreate it; both fail and the folder stays absent.
    fs::remove_all(dir_ / "conf");
    EXPECT_FALSE(LookupUser(path_, "alice").ok());
    EXPECT_FALSE(RememberUser(path_, "alice").ok());
    EXPECT_FALSE(fs::exists(dir_ / "conf"));
}

TEST_F(UserFileTest, OverlappingLoginsLoseNoName) {
    constexpr int kThreads = 8;
    constexpr int kNamesEach = 5;
    std::vector<std::thread> threads;
    // Eight threads each remember five distinct names with lookups in between, so reads and
    // rewrites overlap. A name missing afterwards means one rewrite dropped another's change.
    // Results are discarded because only the final file is checked.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNamesEach; ++i) {
                (void)RememberUser(path_, "u" + std::to_string(t) + "_" + std::to_string(i));
                (void)LookupUser(path_, "u0_0");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string text = Contents();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kNamesEach; ++i) {
            // Each name is searched as a whole "name=\n" line; for example, thread 3, index 4
            // gives "u3_4=\n".
            std::string line = "u" + std::to_string(t) + "_" + std::to_string(i) + "=\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
}

}  // namespace
