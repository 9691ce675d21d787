#pragma once
// Account verification against the device's own Linux accounts: the user database entry
// must point to the shadow database, and the password must hash to the stored hash.
#include <string_view>

namespace accounts {

// 0 when the password is right for the account, -1 otherwise (never says why). A NUL
// character in either text gives -1, since the C library would see the text cut there.
int CheckUser(std::string_view name, std::string_view password);

// The check on NUL-terminated byte strings, with the same answers. Reentrant: it uses
// getpwnam_r, getspnam_r and crypt_rn with storage of its own, so checks of different
// requests may run at the same time and no process-wide lock is needed.
int checkUserAndPassword(const char* name, const char* password);

}  // namespace accounts
