#pragma once
// Real Linux accounts for the account tests, made with useradd/chpasswd/usermod under
// unique "kstest" names, created on first use and removed when the test program ends
// (whether or not a test failed).
#include <map>
#include <string>
#include <string_view>

namespace kstest {

struct TestAccount {
    std::string name;
    std::string password;  // the password its hash was made from ("" when none)
};

class SystemAccounts {
  public:
    // The shared set, or nullptr with *why set: *skip tells whether the accounts cannot be
    // made here at all (not root, a program missing) rather than failed to be made.
    static SystemAccounts* Get(std::string* why, bool* skip);

    const TestAccount& operator[](std::string_view role) const;
    // A name that is not in the user database.
    const std::string& Missing() const { return missing_; }
    // A group whose name begins with "sudo" and is longer.
    const std::string& SudoPrefixedGroup() const { return prefixGroup_; }

    // Removes every account and group made so far (idempotent).
    void RemoveAll();

  private:
    bool Create(std::string* why);

    std::string suffix_;
    std::string missing_;
    std::string prefixGroup_;
    bool prefixGroupMade_ = false;
    std::map<std::string, TestAccount, std::less<>> accounts_;
};

// Skips the calling test when the accounts cannot be made here; fails it when making them
// failed.
#define KSTEST_ACCOUNTS_OR_SKIP(var)                                                  \
    std::string ksWhy_;                                                               \
    bool ksSkip_ = false;                                                             \
    ::kstest::SystemAccounts* var = ::kstest::SystemAccounts::Get(&ksWhy_, &ksSkip_); \
    if (var == nullptr && ksSkip_)                                                    \
        GTEST_SKIP() << ksWhy_;                                                       \
    ASSERT_NE(var, nullptr) << ksWhy_

}  // namespace kstest
