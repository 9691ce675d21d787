/*
 * Serves the synchronisation settings. GetSyncConfig gathers whether the daemon's socket exists,
 * the sync file's keys and the product name. SetDataR5Info turns a posted configuration into both
 * a dataR5 record and the file's key set, writes the file under its path lock and then sends the
 * record, mapping each failed step to a fail envelope.
 */
#include "camera/sync.hpp"

#include <iostream>
#include <limits>
#include <mutex>

#include "api/envelope.hpp"
#include "common/atomic_file.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/product.hpp"

namespace camera {
namespace {

// These are the envelope messages of SetDataR5Info: the first on success, the second on every
// failure.
constexpr std::string_view kSyncOk = "同步设置成功";
constexpr std::string_view kSyncFail = "同步设置失败";

// The low 32 bits as a signed number (two's complement).
int32_t Low32(int64_t value) {
    // Example: 4294967297 gives 1 and 4294967295 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

bool FreqAShown(std::string_view productName) {
    return productName == kFreqAProduct;
}

int32_t SaturatingInt32(std::string_view text) {
    bool negative = false;
    // At most one sign is taken; a lone "+" or "-" leaves nothing and gives 0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return 0;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    int64_t magnitude = 0;
    for (char c : text) {
        // Any other character, a space included, makes the whole text 0: "2a" and " 2" both give
        // 0.
        if (c < '0' || c > '9') {
            return 0;
        }
        // Past the limit the value only saturates; keep reading to check the rest is digits.
        if (magnitude <= kMax + 1) {
            magnitude = magnitude * 10 + (c - '0');
        }
    }
    // Example: "-2147483649" saturates to -2147483648, and "99999999999" to 2147483647.
    if (negative) {
        return static_cast<int32_t>(std::max(-magnitude, kMin));
    }
    return static_cast<int32_t>(std::min(magnitude, kMax));
}

SyncConfig GetSyncConfig() {
    SyncConfig config;
    // Support is set before the file is read, so it is reported even when the read fails; then
    // every other field keeps its default, output A's flag included.
    config.Support = common::FileExist(common::DevicePath(dataR5::kEndpoint));
    auto read = common::ReadINIByColon(common::DevicePath(kSyncFile));
    if (!read.status.ok()) {
        return config;
    }
    config.SyncOutFreq = common::DecimalOrZero(read.map, "sync_out_freq");
    config.SyncOutFreqA = common::DecimalOrZero(read.map, "sync_out_a_freq");
    if (auto it = read.map.find("sync_type"); it != read.map.end()) {
        config.SyncType = it->second;
    }
    const std::string product = device::GetProductInfo().ProductName;
    std::cout << product + " " + std::string(kFreqAProduct) + "\n" << std::flush;
    config.SyncOutFreqAShow = FreqAShown(product);
    return config;
}

dataR5 NewDataR5(const SyncConfig& config) {
    dataR5 record;
    record.Cmd = kCmdApply;
    record.Type = SaturatingInt32(config.SyncType);
    // The frequencies wrap rather than saturate, unlike the type.
    record.Freq = Low32(config.SyncOutFreq);
    record.FreqA = Low32(config.SyncOutFreqA);
    record.Result = -1;
    return record;
}

common::KeyValueMap SyncSettings(const SyncConfig& config) {
    common::KeyValueMap settings;
    settings["sync_type"] = config.SyncType;
    settings["sync_out_freq"] = std::to_string(config.SyncOutFreq);
    // SyncOutFreqAShow comes from the posted configuration, not from the product.
    if (config.SyncOutFreqAShow) {
        settings["sync_out_a_freq"] = std::to_string(config.SyncOutFreqA);
    }
    return settings;
}

api::Reply GetDataR5Info() {
    return api::Reply::Json(200, api::ToJson(GetSyncConfig()));
}

api::Reply SetDataR5Info(const common::Status& decoded, const SyncConfig& config,
                         std::chrono::milliseconds timeout) {
    if (!decoded.ok()) {
        return api::Reply::Envelope(400, api::kFail, std::string(kSyncFail));
    }
    const dataR5 record = NewDataR5(config);
    const std::string path = common::DevicePath(kSyncFile);
    // One save at a time: the file and the daemon's state always come from the same request.
    std::lock_guard lock(common::PathLock(path));
    // The file is written before the daemon is told, so a failed write answers 400 without
    // contacting it.
    if (!common::WriteINIByColon(path, SyncSettings(config)).ok()) {
        return api::Reply::Envelope(400, api::kFail, std::string(kSyncFail));
    }
    // No connection, a time-out, a short reply and a non-zero Result all land here, answered with
    // HTTP 200 and the fail code, while the file keeps the new settings.
    if (record.sendCmd(timeout) != 0) {
        return api::Reply::Envelope(200, api::kFail, std::string(kSyncFail));
    }
    return api::Reply::Envelope(200, api::kOk, std::string(kSyncOk));
}

}  // namespace camera
