#include "accounts/user_file.hpp"

#include <mutex>

#include "common/atomic_file.hpp"
#include "common/ini.hpp"

namespace accounts {

common::Status RememberUser(const std::string& path, const std::string& name) {
    // PathLock(path) guards the file from this read to the end of the save.
    std::lock_guard lock(common::PathLock(path));
    auto configuration = common::ReadIni(path);
    if (!configuration.ok()) {
        return common::Fail(configuration.error());
    }
    auto global = configuration.value()->GetSection("global");
    if (global.ok()) {
        global.value()->Add(name, "");
    }
    (void)common::Save(*configuration.value(), path);
    return {};
}

common::Result<LoginUser> LookupUser(const std::string& path, const std::string& name) {
    auto configuration = [&] {
        // PathLock(path) keeps the read from overlapping a login's save.
        std::lock_guard lock(common::PathLock(path));
        return common::ReadIni(path);
    }();
    if (!configuration.ok()) {
        return common::Fail(configuration.error());
    }
    auto global = configuration.value()->GetSection("global");
    if (!global.ok()) {
        return common::Fail(global.error());
    }
    return LoginUser{name, ""};
}

}  // namespace accounts
