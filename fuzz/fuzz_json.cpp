// Lenient JSON binding into the records the handlers read from request bodies: the login
// form, the camera list and the synchronisation settings. The first input byte picks the
// record. A record that was read writes out as JSON that reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/login_user.hpp"
#include "api/lenient_json.hpp"
#include "camera/gmsl.hpp"
#include "camera/sync.hpp"

namespace {

template <class T>
void Check(std::string_view body) {
    T record{};
    if (!api::DecodeLenient(body, record).ok()) {
        return;
    }
    const std::string written = api::ToJson(record).dump();
    T again{};
    if (!api::DecodeLenient(written, again).ok() || api::ToJson(again).dump() != written) {
        abort();  // a record written as JSON did not read back as itself
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            Check<accounts::LoginUser>(body);
            break;
        case 1:
            Check<std::vector<camera::GMSLData>>(body);
            break;
        default:
            Check<camera::SyncConfig>(body);
            break;
    }
    return 0;
}
