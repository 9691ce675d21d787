/*
 * Decides group membership from the system databases. The account's primary group id comes from
 * the user database and its whole id list from getgrouplist. Each id's name is then compared with
 * the wanted name. One LookupBuffer serves every lookup, and any failure ends in false.
 */
#include "accounts/membership.hpp"

#include "accounts/lookup_buffer.hpp"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace accounts {
namespace {

constexpr int kMaxGroups = 65536;

}  // namespace

bool InGroup(const std::string& user, std::string_view groupName) {
    // An embedded NUL would cut the name short in the C calls.
    if (user.empty() || user.find('\0') != std::string::npos) {
        return false;
    }

    passwd pw{};
    passwd* pwFound = nullptr;
    LookupBuffer buffer;
    if (!buffer.Run([&](char* buf, size_t len) {
            return getpwnam_r(user.c_str(), &pw, buf, len, &pwFound);
        }) ||
        pwFound == nullptr) {
        return false;
    }
    const gid_t primary = pw.pw_gid;

    // The group database is asked directly (as `id` does: the account's group ids, then
    // each id's name), so no program runs and no output needs parsing.
    std::vector<gid_t> gids(32);
    int count = static_cast<int>(gids.size());
    while (getgrouplist(user.c_str(), primary, gids.data(), &count) == -1) {
        if (gids.size() >= static_cast<size_t>(kMaxGroups)) {
            return false;
        }
        // When getgrouplist fails it sets count to the needed size. If that is no larger than the
        // list, the list doubles instead. With 40 groups, the 32 slots fail, count becomes 40, and
        // the retry fits.
        size_t wanted =
            static_cast<size_t>(count) > gids.size() ? static_cast<size_t>(count) : gids.size() * 2;
        gids.resize(wanted);
        count = static_cast<int>(gids.size());
    }
    gids.resize(static_cast<size_t>(count));

    for (gid_t gid : gids) {
        group gr{};
        group* grFound = nullptr;
        // A gid without a group entry is skipped rather than ending the search.
        if (buffer.Run(
                [&](char* buf, size_t len) { return getgrgid_r(gid, &gr, buf, len, &grFound); }) &&
            grFound != nullptr && gr.gr_name != nullptr && groupName == gr.gr_name) {
            return true;
        }
    }
    return false;
}

}  // namespace accounts
