#pragma once
// GMSL camera configuration: which camera model sits on which deserialiser (GMSL-1, one entry
// per group) or camera link (GMSL-2, one entry per video), kept in the camera file and taken
// up by the GMSL camera daemon; the catalogue of supported models comes from a JSON file in
// the working directory.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/lenient_json.hpp"
#include "api/reply.hpp"
#include "camera/records.hpp"
#include "common/kvfile.hpp"
#include "common/result.hpp"

namespace camera {

inline constexpr std::string_view kVideo0NameFile = "/sys/class/video4linux/video0/name";
inline constexpr std::string_view kDesNumFile = "/opt/kestal/config/gmsl_camera/.des_num.dat";
inline constexpr std::string_view kCameraFile = "/opt/kestal/config/gmsl_camera/camera.cfg";

// One camera entry (JSON keys id, src, group, alt, type).
struct GMSLData {
    std::string ID;      // camera model identifier, e.g. "RQXDA-001A"
    std::string Src;     // catalogue property, passed through
    std::string Key;     // assignment unit: "groupA".."groupD" or "VIDEO0".."VIDEO7"
    std::string Vendor;  // catalogue property, passed through
    int32_t Type = 0;    // camera type number sent to the GMSL-1 daemon
};

// A list or map that is JSON null when it was not read (or, for entries, when empty).
template <class T>
struct Nullable {
    std::optional<T> value;
};
template <class T>
void to_json(nlohmann::ordered_json& j, const Nullable<T>& n) {
    if (n.value) {
        j = api::ToJson(*n.value);
    } else {
        j = nullptr;
    }
}

// The camera catalogue (keys gmsl1, gmsl2); a list missing from the file stays null.
struct GMSLJsonConfig {
    Nullable<std::vector<GMSLData>> Gmsl1;
    Nullable<std::vector<GMSLData>> Gmsl2;
};

// The current state (keys gmsl_type, des_num, des_link_num, gmsl_camera_map, gmsl_data).
struct GMSLConfig {
    int GmslType = 3;  // 1 GMSL-1, 2 GMSL-2, 3 none
    int64_t DesNum = 0;
    int64_t DesLinkNum = 0;
    Nullable<std::map<std::string, std::string>> GmslCameraMap;
    Nullable<std::vector<GMSLData>> GmslData;
};

// Start-up: chooses the catalogue from the product name and loads the model table. Runs once
// before the HTTP server starts; the state is only read afterwards. A broken catalogue is
// printed and leaves the table empty.
void InitGmsl();
void InitGmslFor(std::string_view productName);
// "conf/gmsl_zir_tx2.json" when the lowered product name without blanks holds "zivov2",
// else "conf/gmsl.json" (relative to the working directory).
std::string CatalogPathFor(std::string_view productName);
const std::string& GmslCatalogPath();

// 1 (video device 0 named with "9286"), 2 ("9296") or 3 (none).
int GetGmslVersion();
// The catalogue read afresh (the error is printed on failure).
common::Result<GMSLJsonConfig> getGmslJsoncfg(const std::string& path);
GMSLConfig GetGmslConfig();
// Fills the map and the entries of a state whose type and counts are set.
void getGmslCamera(GMSLConfig& config);

using GmslCommand = std::variant<dataGmsl, dataGmsl2>;
// The command record for a change, and the new camera map (later entries win).
GmslCommand newGmslStruct(int gmslType, const std::vector<GMSLData>& entries,
                          common::KeyValueMap& cameraMap);
// Rewrites the camera file with exactly the map's pairs; "no gmsl config" for type 3.
// The caller holds common::PathLock of the camera file.
common::Status SetGmslCamera(int gmslType, const common::KeyValueMap& cameraMap);

// The answers of the handlers (see handlers.hpp).
api::Reply GetGmslJson();
api::Reply GetGmslInfo();
// `decoded` is the outcome of reading the body into `entries`.
api::Reply SendMsgToGmsl(const common::Status& decoded, const std::vector<GMSLData>& entries,
                         std::chrono::milliseconds timeout = kReplyTimeout);

}  // namespace camera

namespace api {
template <>
struct Fields<camera::GMSLData> {
    static constexpr auto kList = std::make_tuple(
        Field("id", &camera::GMSLData::ID), Field("src", &camera::GMSLData::Src),
        Field("group", &camera::GMSLData::Key), Field("alt", &camera::GMSLData::Vendor),
        Field("type", &camera::GMSLData::Type));
};
template <>
struct Fields<camera::GMSLJsonConfig> {
    static constexpr auto kList = std::make_tuple(Field("gmsl1", &camera::GMSLJsonConfig::Gmsl1),
                                                  Field("gmsl2", &camera::GMSLJsonConfig::Gmsl2));
};
template <>
struct Fields<camera::GMSLConfig> {
    static constexpr auto kList =
        std::make_tuple(Field("gmsl_type", &camera::GMSLConfig::GmslType),
                        Field("des_num", &camera::GMSLConfig::DesNum),
                        Field("des_link_num", &camera::GMSLConfig::DesLinkNum),
                        Field("gmsl_camera_map", &camera::GMSLConfig::GmslCameraMap),
                        Field("gmsl_data", &camera::GMSLConfig::GmslData));
};
}  // namespace api
