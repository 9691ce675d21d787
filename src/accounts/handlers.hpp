#pragma once
// Handlers of the /api/user group (no login needed for them) and the session accessor the
// access guard uses. The login lives in the signed "mysession" cookie as signed_in_name;
// the cookie is signed, not encrypted, and the service keeps no login state of its own.
#include <optional>
#include <string>
#include <string_view>

#include "accounts/login_user.hpp"
#include "http/context.hpp"

namespace accounts {

inline constexpr const char* kSessionUserKey = "signed_in_name";

// POST /api/user/login: body LoginUser; an account of the group "sudo" with its password.
void Login(http::Context& ctx);
// GET /api/user/check: whether the session holds a login, and whose.
void Check(http::Context& ctx);
// GET /api/user/exit: removes the login from the session.
void Exit(http::Context& ctx);
// GET /api/user/logininfo?username=: the remembered-user record of the login form.
void GetUserPasswordAPI(http::Context& ctx);

// The logged-in user name when the request's session holds one.
std::optional<std::string> GetSession(http::Context& ctx);

}  // namespace accounts
