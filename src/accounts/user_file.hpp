#pragma once
// The remembered user names of the login form: an INI file whose "global" section holds
// one option per user name that has logged in, with an empty value. Reads and the
// read-add-save of a login are serialised by the file's process-wide lock, so two logins
// at the same time cannot lose a name.
#include <string>

#include "accounts/login_user.hpp"
#include "common/result.hpp"

namespace accounts {

// Relative to the working directory.
inline constexpr const char* kUserFile = "conf/user.cfg";

// Adds name with an empty value (a known name keeps its place and loses any stored value;
// a new one goes last) and saves the file. Fails only when the file cannot be read or
// created; the result of the save is not reported.
common::Status RememberUser(const std::string& path, const std::string& name);

// Reads the file (creating it empty when missing) and answers the record for name with an
// empty password: a value stored for the name is never passed on. Fails when the file
// cannot be read or has no "global" section.
common::Result<LoginUser> LookupUser(const std::string& path, const std::string& name);

}  // namespace accounts
