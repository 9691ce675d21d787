// The group test of the login: membership of the group named exactly "sudo".
#include "accounts/membership.hpp"

#include <gtest/gtest.h>

#include "system_accounts.hpp"

namespace {

using accounts::InGroup;
using accounts::kAdminGroup;

// Near misses guard an exact match on the group name. The cases cover a user whose name contains
// "sudo", a member of a group whose name only begins with "sudo" (the control proves that group
// itself is found), and "sud", which is shorter than the group name. A NUL in the user name must
// be refused, not cut off.
TEST(InGroupTest, ExactSudoMembership) {
    KSTEST_ACCOUNTS_OR_SKIP(accounts);
    const struct {
        const char* what;
        std::string user;
        std::string_view group;
        bool expected;
    } cases[] = {
        {"supplementary member of sudo", (*accounts)["sup"].name, kAdminGroup, true},
        {"primary group sudo", (*accounts)["prim"].name, kAdminGroup, true},
        {"name contains sudo, own group only", (*accounts)["sudo"].name, kAdminGroup, false},
        {"only in a group whose name begins with sudo", (*accounts)["pre"].name, kAdminGroup,
         false},
        {"control: that longer group is found", (*accounts)["pre"].name,
         accounts->SudoPrefixedGroup(), true},
        {"a shorter name than the group", (*accounts)["sup"].name, "sud", false},
        {"no such user", accounts->Missing(), kAdminGroup, false},
        {"empty user name", "", kAdminGroup, false},
        {"NUL in the user name", (*accounts)["sup"].name + std::string(1, '\0'), kAdminGroup,
         false},
    };
    // The description names the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(InGroup(c.user, c.group), c.expected) << c.what;
    }
}

}  // namespace
