#pragma once
// Records of the software update: one Debian package, one version snapshot (a line of
// update.cfg, also the update and rollback plans), and the apt source the device follows.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "api/lenient_json.hpp"

namespace update {

struct DebInfo {
    std::string Name;
    std::string Version;
    std::string NewVersion;  // update candidate or rollback target; left out of JSON when empty
};

struct VersionInfo {
    int64_t ID = 0;
    std::vector<DebInfo> AptDebs;
    std::string Time;     // local time, "2021-09-14_10:23:45"
    std::string Jetpack;  // apt source version in force; may be empty
};

struct KestalApt {
    std::string URL;
    std::string Version;  // the apt suite
    std::string Product;  // product path inside the repository
};

// {"name","version"} plus "new_version" when set.
nlohmann::ordered_json ToJson(const DebInfo& deb);
nlohmann::ordered_json ToJson(const std::vector<DebInfo>& debs);
nlohmann::ordered_json ToJson(const VersionInfo& info);

}  // namespace update

// Reading these records from request bodies (the lenient binder).
template <>
struct api::Fields<update::DebInfo> {
    static constexpr auto kList =
        std::make_tuple(api::Field("name", &update::DebInfo::Name),
                        api::Field("version", &update::DebInfo::Version),
                        api::Field("new_version", &update::DebInfo::NewVersion));
};
template <>
struct api::Fields<update::VersionInfo> {
    static constexpr auto kList =
        std::make_tuple(api::Field("id", &update::VersionInfo::ID),
                        api::Field("aptdebs", &update::VersionInfo::AptDebs),
                        api::Field("time", &update::VersionInfo::Time),
                        api::Field("jetpack", &update::VersionInfo::Jetpack));
};
