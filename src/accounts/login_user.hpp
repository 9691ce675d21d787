#pragma once
// The login form's record: the body of a login request and the remembered-user answer.
#include <string>
#include <tuple>

#include "api/lenient_json.hpp"

namespace accounts {

struct LoginUser {
    std::string Username;
    std::string Password;
};

}  // namespace accounts

template <>
struct api::Fields<accounts::LoginUser> {
    static constexpr auto kList =
        std::make_tuple(api::Field("username", &accounts::LoginUser::Username),
                        api::Field("password", &accounts::LoginUser::Password));
};
