/*
 * Loads the camera catalogue into a model table once at start-up. It reports the current GMSL
 * state from the video device name, the count file and the camera file, and applies a change by
 * rewriting the camera file and sending a command record. InitGmslFor chooses the catalogue path,
 * decodes it with the lenient reader and indexes its entries by ID in Startup(); later calls only
 * read that state. GetGmslConfig builds one placeholder entry per unit from the counts, then fills
 * IDs from the camera file and properties from the model table. SendMsgToGmsl holds the camera
 * file's path lock while it writes the file and sends the command.
 */
#include "camera/gmsl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "api/envelope.hpp"
#include "common/atomic_file.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/product.hpp"

namespace camera {
namespace {

constexpr std::string_view kGmslSetFail = "GMSL设置失败";
constexpr std::string_view kGmslSetOk = "GMSL设置成功";
constexpr std::string_view kCatalogOk = "读取gmsl摄像头列表成功";
constexpr std::string_view kCatalogFail = "读取gmsl摄像头列表失败";

// Units of assignment by number; a number without a name gives an empty unit.
constexpr std::string_view kGroupNames[] = {"groupA", "groupB", "groupC", "groupD"};
constexpr std::string_view kVideoNames[] = {"VIDEO0", "VIDEO1", "VIDEO2", "VIDEO3",
                                            "VIDEO4", "VIDEO5", "VIDEO6", "VIDEO7"};
// No device has more units than this; a broken count file must not make the state query
// build millions of entries.
constexpr int64_t kMaxEntries = 256;

// Numbers start at 1: 2 gives "groupB", and 5 with four group names gives "".
template <size_t N>
std::string UnitName(const std::string_view (&names)[N], int64_t number) {
    if (number < 1 || number > static_cast<int64_t>(N)) {
        return "";
    }
    return std::string(names[number - 1]);
}

// Start-up state: written by InitGmsl before the server starts, read-only afterwards.
struct GmslStartup {
    std::string catalogPath = "conf/gmsl.json";
    std::unordered_map<std::string, GMSLData> models;  // camera identifier -> entry
};
GmslStartup& Startup() {
    static GmslStartup state;
    return state;
}

// The whole text must be a single JSON value. A JSON null gives a catalogue with both lists null.
// Keys match "gmsl1" and "gmsl2" in any letter case, a null value resets its list to null, and
// other keys are skipped.
common::Result<GMSLJsonConfig> DecodeCatalog(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return common::Fail(e.what());
    }
    GMSLJsonConfig catalog;
    if (doc.is_null()) {
        return catalog;
    }
    if (!doc.is_object()) {
        return common::Fail("json: cannot unmarshal " + api::detail::JsonTypeName(doc) +
                            " into the camera catalogue");
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        Nullable<std::vector<GMSLData>>* list = nullptr;
        if (common::IEquals(it.key(), "gmsl1")) {
            list = &catalog.Gmsl1;
        }
        if (common::IEquals(it.key(), "gmsl2")) {
            list = &catalog.Gmsl2;
        }
        if (list == nullptr) {
            continue;
        }
        if (it.value().is_null()) {
            list->value.reset();
            continue;
        }
        std::vector<GMSLData> entries;
        // The key is passed as the field name, so a type mismatch names the list it came from.
        if (auto s = api::detail::Assign(it.value(), entries, it.key()); !s.ok()) {
            return common::Fail(s.error());
        }
        list->value = std::move(entries);
    }
    return catalog;
}

void Println(const std::string& line) {
    // Flushes at once so a start-up or request error reaches standard output right away.
    std::cout << line + "\n" << std::flush;
}

}  // namespace

// Blanks are dropped and letters lowered before the search, so "ZiVo V2 Pro" becomes "zivov2pro",
// which holds "zivov2" and picks the second file.
std::string CatalogPathFor(std::string_view productName) {
    std::string squeezed;
    for (char c : productName) {
        if (c != ' ') {
            squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (squeezed.find("zivov2") != std::string::npos) {
        return "conf/gmsl_zir_tx2.json";
    }
    return "conf/gmsl.json";
}

void InitGmsl() {
    InitGmslFor(device::GetProductInfo().ProductName);
}

void InitGmslFor(std::string_view productName) {
    GmslStartup& state = Startup();
    // Clearing first means a failed load leaves an empty table rather than an older one.
    state.models.clear();
    state.catalogPath = CatalogPathFor(productName);
    auto text = common::ReadWholeFile(state.catalogPath);
    if (!text.ok()) {
        Println(text.error());
        return;
    }
    auto catalog = DecodeCatalog(text.value());
    if (!catalog.ok()) {
        Println(catalog.error());
        return;
    }
    // Gmsl2 is indexed after Gmsl1, so an ID present in both lists keeps its Gmsl2 entry.
    for (const auto* list : {&catalog->Gmsl1, &catalog->Gmsl2}) {
        if (!list->value) {
            continue;
        }
        for (const GMSLData& entry : *list->value) {
            state.models[entry.ID] = entry;
        }
    }
}

const std::string& GmslCatalogPath() {
    return Startup().catalogPath;
}

// A missing or unreadable name file gives 3, the same as a name holding neither chip number.
int GetGmslVersion() {
    const std::string path = common::DevicePath(kVideo0NameFile);
    if (!common::FileExist(path)) {
        return 3;
    }
    auto name = common::ReadWholeFile(path);
    if (!name.ok()) {
        return 3;
    }
    if (name->find("9286") != std::string::npos) {
        return 1;
    }
    if (name->find("9296") != std::string::npos) {
        return 2;
    }
    return 3;
}

// Reads the file on each call and leaves the start-up model table unchanged.
common::Result<GMSLJsonConfig> getGmslJsoncfg(const std::string& path) {
    auto text = common::ReadWholeFile(path);
    if (!text.ok()) {
        Println(text.error());
        return common::Fail(text.error());
    }
    auto catalog = DecodeCatalog(text.value());
    if (!catalog.ok()) {
        Println(catalog.error());
    }
    return catalog;
}

GMSLConfig GetGmslConfig() {
    GMSLConfig config;
    config.GmslType = GetGmslVersion();
    // When the count file cannot be read, both counts stay 0, and no entries are built.
    auto counts = common::ReadINI(common::DevicePath(kDesNumFile));
    if (counts.status.ok()) {
        config.DesNum = common::DecimalOrZero(counts.map, "des_num");
        config.DesLinkNum = common::DecimalOrZero(counts.map, "des_link_num");
    }
    getGmslCamera(config);
    return config;
}

void getGmslCamera(GMSLConfig& config) {
    // When the catalogue cannot be read or decoded, both the map and the entries stay null in the
    // state.
    if (!getGmslJsoncfg(GmslCatalogPath()).ok()) {
        Println("load json file err");
        return;
    }
    if (config.GmslType != 1 && config.GmslType != 2) {
        return;
    }

    const auto read = common::ReadINIByColon(common::DevicePath(kCameraFile));
    std::map<std::string, std::string> cameraMap;
    if (read.status.ok()) {
        cameraMap.insert(read.map.begin(), read.map.end());
    }

    std::vector<GMSLData> entries;
    if (config.GmslType == 1) {
        // For example, a DesNum of 6 gives six entries: groupA to groupD, then two with an empty
        // unit.
        const int64_t count = std::clamp<int64_t>(config.DesNum, 0, kMaxEntries);
        for (int64_t n = 1; n <= count; ++n) {
            entries.push_back({"RQXDA-001A", "", UnitName(kGroupNames, n), "S001A", 0});
        }
    } else {
        const int64_t des = std::clamp<int64_t>(config.DesNum, 0, kMaxEntries);
        const int64_t links = std::clamp<int64_t>(config.DesLinkNum, 0, kMaxEntries);
        // Each factor is clamped to 256, so the product stays within 65536 and cannot overflow
        // before the cap. For example, 2 by 4 gives VIDEO0 to VIDEO7, and 3 by 4 gives twelve
        // entries, the last four with an empty unit.
        const int64_t count = std::min(des * links, kMaxEntries);
        for (int64_t n = 1; n <= count; ++n) {
            entries.push_back({"RQX2DA-NONE", "", UnitName(kVideoNames, n), "NONE", 0});
        }
    }

    const auto& models = Startup().models;
    // Each pair from the camera file sets the ID of every entry with that unit. An ID missing from
    // the model table gives empty properties and type 0, and a unit that matches no entry only
    // shows up in the map.
    for (const auto& [unit, id] : cameraMap) {
        for (GMSLData& entry : entries) {
            if (entry.Key != unit) {
                continue;
            }
            entry.ID = id;
            auto model = models.find(id);
            entry.Src = model == models.end() ? "" : model->second.Src;
            entry.Vendor = model == models.end() ? "" : model->second.Vendor;
            entry.Type = model == models.end() ? 0 : model->second.Type;
        }
    }
    // The map is always set here, even when empty. The entries are set only when there are some,
    // so zero counts give a null gmsl_data.
    config.GmslCameraMap.value = std::move(cameraMap);
    if (!entries.empty()) {
        config.GmslData.value = std::move(entries);
    }
}

// For type 1, later entries with the same unit overwrite earlier ones in the map, and each entry's
// Type fills the record's slots in order; entries beyond the record's size are dropped. Types 2
// and 3 return a default dataGmsl2, and for type 3 the map stays empty.
GmslCommand newGmslStruct(int gmslType, const std::vector<GMSLData>& entries,
                          common::KeyValueMap& cameraMap) {
    if (gmslType == 1) {
        dataGmsl record;
        for (size_t i = 0; i < entries.size(); ++i) {
            cameraMap[entries[i].Key] = entries[i].ID;
            if (i < record.Gmsl.size()) {
                record.Gmsl[i] = entries[i].Type;
            }
        }
        return record;
    }
    if (gmslType == 2) {
        for (const GMSLData& entry : entries) {
            cameraMap[entry.Key] = entry.ID;
        }
    }
    return dataGmsl2{};
}

common::Status SetGmslCamera(int gmslType, const common::KeyValueMap& cameraMap) {
    if (gmslType != 1 && gmslType != 2) {
        return common::Fail("no gmsl config");
    }
    // An entry without a unit (a fifth deserialiser, a link beyond the eighth) names no line
    // of the file that could be read back: it is left out of the file, and still reaches the
    // daemon with the rest of the request.
    common::KeyValueMap named = cameraMap;
    // Removes the one pair that entries with an empty unit collapse into.
    named.erase("");
    return common::WriteINIByColon(common::DevicePath(kCameraFile), named);
}

api::Reply GetGmslJson() {
    auto catalog = getGmslJsoncfg(GmslCatalogPath());
    if (!catalog.ok()) {
        return api::Reply::Envelope(200, api::kFail, std::string(kCatalogFail));
    }
    return api::Reply::Envelope(200, api::kOk, std::string(kCatalogOk),
                                api::ToJson(catalog.value()));
}

api::Reply GetGmslInfo() {
    return api::Reply::Json(200, api::ToJson(GetGmslConfig()));
}

api::Reply SendMsgToGmsl(const common::Status& decoded, const std::vector<GMSLData>& entries,
                         std::chrono::milliseconds timeout) {
    // A body that failed to decode is refused before anything is read or written.
    if (!decoded.ok()) {
        return api::Reply::Envelope(400, api::kFail, std::string(kGmslSetFail));
    }
    const int gmslType = GetGmslVersion();
    common::KeyValueMap cameraMap;
    const GmslCommand command = newGmslStruct(gmslType, entries, cameraMap);

    // One change at a time: the camera file and the daemon's state always come from the same
    // request, even when two changes overlap.
    std::lock_guard lock(common::PathLock(common::DevicePath(kCameraFile)));
    // Type 3 ends here with "no gmsl config", so no command is sent; this failure answers as plain
    // text, not an envelope.
    if (!SetGmslCamera(gmslType, cameraMap).ok()) {
        return api::Reply::Text(400, std::string(kGmslSetFail));
    }
    // Calls sendCmd on whichever record the variant holds. A nonzero result answers with status
    // 200 and the failure code, after the file has already been written.
    const int32_t result =
        std::visit([&](const auto& record) { return record.sendCmd(timeout); }, command);
    if (result != 0) {
        return api::Reply::Envelope(200, api::kFail, std::string(kGmslSetFail));
    }
    return api::Reply::Envelope(200, api::kOk, std::string(kGmslSetOk));
}

}  // namespace camera
