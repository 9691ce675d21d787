// CheckUser against real Linux accounts: hashes made by chpasswd, entries edited by usermod
// and in the user database itself.
#include "accounts/checkuser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "system_accounts.hpp"

namespace {

using accounts::CheckUser;

// A case picks its password here: the account's own, a fixed wrong one, an empty one, the own one
// plus "x" (which must fail, so only the whole password counts), or a literal "*" that must not
// match a "*" field.
enum class Pw { Own, Wrong, Empty, OwnWithTail, Star };

std::string PasswordFor(Pw choice, const kstest::TestAccount& account) {
    switch (choice) {
        case Pw::Own:
            return account.password;
        case Pw::Wrong:
            return "wrong";
        case Pw::Empty:
            return "";
        case Pw::OwnWithTail:
            return account.password + "x";
        case Pw::Star:
            return "*";
    }
    return "";
}

// expected is CheckUser's answer: 0 when accepted, -1 when refused.
struct Case {
    const char* what;
    const char* role;  // account of SystemAccounts
    Pw password;
    int expected;
};

TEST(CheckUserTest, AnswersForRealAccounts) {
    KSTEST_ACCOUNTS_OR_SKIP(accounts);
    // Roles name accounts prepared by SystemAccounts::Create, whose shadow or user database
    // entries were edited into the state each description names. Only sup, prim and pind are
    // accepted with their own password, and pind only through "##" followed by its own name.
    const Case cases[] = {
        {"SHA-512 hash, right password", "sup", Pw::Own, 0},
        {"SHA-512 hash, wrong password", "sup", Pw::Wrong, -1},
        {"SHA-512 hash, empty password", "sup", Pw::Empty, -1},
        {"SHA-512 hash, right password with a tail", "sup", Pw::OwnWithTail, -1},
        {"yescrypt hash, right password", "prim", Pw::Own, 0},
        {"yescrypt hash, wrong password", "prim", Pw::Wrong, -1},
        {"locked with usermod -L, the password it was made from", "lock", Pw::Own, -1},
        {"shadow \"!\" (never set), empty password", "nopw", Pw::Empty, -1},
        {"shadow \"*\", password \"*\"", "star", Pw::Star, -1},
        {"shadow empty, empty password", "empty", Pw::Empty, -1},
        {"shadow \"@\" form", "at", Pw::Empty, -1},
        {"user database \"*\" (system account), right password", "pstar", Pw::Own, -1},
        {"user database holds the hash itself, right password", "phash", Pw::Own, -1},
        {"user database field empty, right password", "pempty", Pw::Own, -1},
        {"user database \"##\" + own name, right password", "pind", Pw::Own, 0},
        {"user database \"##\" + another name, right password", "pindx", Pw::Own, -1},
    };
    for (const Case& c : cases) {
        // An unknown role aborts the whole test program rather than failing a single case.
        const auto& account = (*accounts)[c.role];
        EXPECT_EQ(CheckUser(account.name, PasswordFor(c.password, account)), c.expected) << c.what;
    }
    // Missing() is a name that no account was created with.
    EXPECT_EQ(CheckUser(accounts->Missing(), "anything"), -1) << "no such user";
    EXPECT_EQ(CheckUser("", ""), -1) << "empty name";
    // The C entry point also answers -1 for a null name and password.
    EXPECT_EQ(accounts::checkUserAndPassword(nullptr, nullptr), -1);
}

// std::string carries the NUL, so a check that passed c_str() would see only the correct prefix;
// each case must still be refused.
TEST(CheckUserTest, NulInNameOrPasswordIsRefused) {
    KSTEST_ACCOUNTS_OR_SKIP(accounts);
    const auto& sup = (*accounts)["sup"];
    // The part before the NUL is the right name or password in every case.
    const std::pair<std::string, std::string> cases[] = {
        {sup.name, sup.password + std::string(1, '\0') + "tail"},
        {sup.name, sup.password + std::string(1, '\0')},
        {sup.name + std::string(1, '\0'), sup.password},
        {sup.name + std::string(1, '\0') + "x", sup.password},
    };
    for (const auto& [name, password] : cases) {
        EXPECT_EQ(CheckUser(name, password), -1)
            << "name size " << name.size() << ", password size " << password.size();
    }
    // Shows that the refusals come from the NUL and not from an account that cannot log in.
    EXPECT_EQ(CheckUser(sup.name, sup.password), 0) << "control without NUL";
}

TEST(CheckUserTest, ConcurrentChecksGiveTheRightAnswers) {
    KSTEST_ACCOUNTS_OR_SKIP(accounts);
    const auto& sha = (*accounts)["sup"];
    const auto& yes = (*accounts)["prim"];
    const auto& locked = (*accounts)["lock"];
    // Mixes accepted and refused answers across hash kinds, a locked account and a missing one.
    // Names are held by pointer into the accounts, which outlive the threads.
    const struct {
        const std::string* name;
        std::string password;
        int expected;
    } work[] = {
        {&sha.name, sha.password, 0},        {&sha.name, "wrong", -1},
        {&yes.name, yes.password, 0},        {&yes.name, sha.password, -1},
        {&locked.name, locked.password, -1}, {&accounts->Missing(), "x", -1},
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 2;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < std::size(work); ++i) {
                    // Each thread starts at offset t, so at any moment the threads are checking
                    // different accounts; 4 threads × 2 rounds × 6 items = 48 checks.
                    const auto& item = work[(i + t) % std::size(work)];
                    if (CheckUser(*item.name, item.password) != item.expected) {
                        // Mismatches are only counted inside the threads and checked once after
                        // join.
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
