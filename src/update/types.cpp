/*
 * Turns update records into ordered JSON, so keys come out in insertion order: name, version, then
 * new_version only when it is not empty. A VersionInfo nests its package list under "aptdebs" as
 * an array, which is empty when there are no packages.
 */
#include "update/types.hpp"

namespace update {

nlohmann::ordered_json ToJson(const DebInfo& deb) {
    nlohmann::ordered_json j = {{"name", deb.Name}, {"version", deb.Version}};
    if (!deb.NewVersion.empty()) {
        j["new_version"] = deb.NewVersion;
    }
    return j;
}

nlohmann::ordered_json ToJson(const std::vector<DebInfo>& debs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DebInfo& deb : debs) {
        list.push_back(ToJson(deb));
    }
    return list;
}

nlohmann::ordered_json ToJson(const VersionInfo& info) {
    return {{"id", info.ID},
            {"aptdebs", ToJson(info.AptDebs)},
            {"time", info.Time},
            {"jetpack", info.Jetpack}};
}

}  // namespace update
