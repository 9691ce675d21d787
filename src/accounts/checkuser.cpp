#include "accounts/checkuser.hpp"

#include "accounts/lookup_buffer.hpp"
#include "accounts/throttle.hpp"
#include "common/secure.hpp"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstring>
#include <memory>
#include <string>

namespace accounts {
namespace {

// The user database entry must say that the hash lives in the shadow database: "x", or the
// older notation "##" followed by the user's own name.
bool PointsToShadow(const char* field, const char* name) {
    if (field == nullptr) {
        return false;
    }
    if (std::strcmp(field, "x") == 0) {
        return true;
    }
    return field[0] == '#' && field[1] == '#' && std::strcmp(field + 2, name) == 0;
}

// A stored hash that no password can match: none, locked ("!..."), disabled ("*..."), or
// the "@" form that this system does not support.
bool Unusable(const char* hash) {
    return hash == nullptr || hash[0] == '\0' || hash[0] == '!' || hash[0] == '*' || hash[0] == '@';
}

}  // namespace

int checkUserAndPassword(const char* name, const char* password) {
    if (name == nullptr || password == nullptr || name[0] == '\0') {
        return -1;
    }

    passwd pw{};
    passwd* pwFound = nullptr;
    LookupBuffer pwBuffer;
    if (!pwBuffer.Run(
            [&](char* buf, size_t len) { return getpwnam_r(name, &pw, buf, len, &pwFound); }) ||
        pwFound == nullptr) {
        return -1;
    }
    if (!PointsToShadow(pw.pw_passwd, name)) {
        return -1;
    }

    spwd sp{};
    spwd* spFound = nullptr;
    LookupBuffer spBuffer;
    if (!spBuffer.Run(
            [&](char* buf, size_t len) { return getspnam_r(name, &sp, buf, len, &spFound); }) ||
        spFound == nullptr) {
        return -1;
    }
    const char* stored = sp.sp_pwdp;
    if (Unusable(stored)) {
        return -1;
    }

    // struct crypt_data is about 32 KiB: on the heap, so small thread stacks stay safe.
    auto data = std::make_unique<crypt_data>();
    int result = -1;
    // The stored hash is the setting: it gives the method, its parameters and the salt.
    const char* computed = crypt_rn(password, stored, data.get(), sizeof(crypt_data));
    if (computed != nullptr && computed[0] != '*') {
        size_t length = std::strlen(computed);
        if (length == std::strlen(stored) && common::ConstantTimeEqual(computed, stored, length)) {
            result = 0;
        }
    }
    common::Cleanse(data.get(), sizeof(crypt_data));
    return result;
}

int CheckUser(std::string_view name, std::string_view password) {
    if (name.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        return -1;
    }
    std::string nameCopy(name);
    std::string passwordCopy(password);
    // A yescrypt hash takes megabytes of memory: at most two are computed at a time, however
    // many logins arrive (the calls themselves are reentrant and need no lock). A check that
    // finds the queue full, or waits too long, fails like a wrong password.
    static HashSlots hashing(2, 8, std::chrono::seconds(5));
    int result = -1;
    if (SlotGuard slot(hashing); slot.Held()) {
        result = checkUserAndPassword(nameCopy.c_str(), passwordCopy.c_str());
    }
    common::Cleanse(passwordCopy.data(), passwordCopy.size());
    return result;
}

}  // namespace accounts
