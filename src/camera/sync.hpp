#pragma once
// Synchronisation (trigger) output settings: kept in the sync file and taken up by the
// synchronisation daemon through a dataR5 record. Output A exists on one product only.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/lenient_json.hpp"
#include "api/reply.hpp"
#include "camera/records.hpp"
#include "common/kvfile.hpp"
#include "common/result.hpp"

namespace camera {

inline constexpr std::string_view kSyncFile = "/opt/kestal/config/sync/sync.cfg";
inline constexpr std::string_view kFreqAProduct = "KESTAL ZIR XAVIER II";

// Keys support, freq, type, freqa, freqa_show.
struct SyncConfig {
    bool Support = false;           // the daemon's socket exists
    int64_t SyncOutFreq = 0;        // frequency of the synchronisation output
    std::string SyncType;           // type number, kept as text
    int64_t SyncOutFreqA = 0;       // frequency of output A
    bool SyncOutFreqAShow = false;  // output A exists on this product
};

// Output A exists only on the product of exactly this name.
bool FreqAShown(std::string_view productName);

// The current settings (prints the product name and the output A product's name as a line).
SyncConfig GetSyncConfig();

// The record for a saved configuration: the type read as a saturating 32-bit decimal (0 when
// it is not one), the frequencies cut to their low 32 bits.
dataR5 NewDataR5(const SyncConfig& config);
// The settings file's keys for a saved configuration (sync_out_a_freq only when shown).
common::KeyValueMap SyncSettings(const SyncConfig& config);
// A decimal text as a signed 32-bit number, saturating at the limits; 0 when not decimal.
int32_t SaturatingInt32(std::string_view text);

// The answers of the handlers (see handlers.hpp).
api::Reply GetDataR5Info();
// `decoded` is the outcome of reading the body into `config`.
api::Reply SetDataR5Info(const common::Status& decoded, const SyncConfig& config,
                         std::chrono::milliseconds timeout = kReplyTimeout);

}  // namespace camera

namespace api {
template <>
struct Fields<camera::SyncConfig> {
    static constexpr auto kList =
        std::make_tuple(Field("support", &camera::SyncConfig::Support),
                        Field("freq", &camera::SyncConfig::SyncOutFreq),
                        Field("type", &camera::SyncConfig::SyncType),
                        Field("freqa", &camera::SyncConfig::SyncOutFreqA),
                        Field("freqa_show", &camera::SyncConfig::SyncOutFreqAShow));
};
}  // namespace api
