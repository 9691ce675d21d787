// The session cookie: any text read as a cookie value, and the property that a session the
// codec wrote reads back as the same values.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "http/session.hpp"

namespace {
constexpr const char* kFuzzSigningKey = "fuzz-signing-key-0123456789abcdef";
// A fixed clock: the cookies of the seed corpus stay inside their 30 days.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1800000000)};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const http::SessionCodec codec(kFuzzSigningKey);
    FuzzedDataProvider input(data, size);
    const bool roundTrip = input.ConsumeBool();
    if (!roundTrip) {
        const std::string cookie = input.ConsumeRemainingBytesAsString();
        (void)codec.Decode(cookie, kNow);
        (void)codec.Decode(cookie, std::chrono::system_clock::time_point{});
        return 0;
    }
    std::map<std::string, std::string> values;
    const auto age = input.ConsumeIntegralInRange<long>(-60, http::kSessionMaxAge - 1);
    while (input.remaining_bytes() > 0 && values.size() < 16) {
        std::string key = input.ConsumeRandomLengthString(64);
        values[std::move(key)] = input.ConsumeRandomLengthString(256);
    }
    // Keys and values are kept as text in JSON, which needs them to be UTF-8.
    std::string cookie;
    try {
        cookie = codec.Encode(values, kNow - std::chrono::seconds(age));
    } catch (const std::exception&) {
        return 0;
    }
    const auto decoded = codec.Decode(cookie, kNow);
    if (cookie.size() <= 4096 && (!decoded || *decoded != values)) {
        abort();  // a cookie the codec made did not read back
    }
    if (cookie.size() > 4096 && decoded) {
        abort();  // an over-long cookie must read as no session
    }
    return 0;
}
