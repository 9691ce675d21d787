#pragma once
// Group membership of an account, by exact group name, as primary or supplementary group.
#include <string>
#include <string_view>

namespace accounts {

// The group whose members may administer the device.
inline constexpr std::string_view kAdminGroup = "sudo";

// True when the account exists and one of its groups (primary or supplementary) is named
// exactly groupName. Any lookup failure counts as "not a member".
bool InGroup(const std::string& user, std::string_view groupName);

}  // namespace accounts
