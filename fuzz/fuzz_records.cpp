// The daemon records: any reply bytes decoded into each record, and the wire properties
// (a decoded record encodes back to the bytes it was read from; encode then decode gives
// the same fields).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "camera/records.hpp"

namespace {

template <class R>
void Check(std::span<const uint8_t> bytes) {
    R record;
    if (!record.Decode(bytes).ok()) {
        if (bytes.size() >= record.Encode().size()) {
            abort();  // a reply long enough was refused
        }
        return;
    }
    const std::vector<uint8_t> wire = record.Encode();
    if (wire.size() > bytes.size() || !std::equal(wire.begin(), wire.end(), bytes.begin())) {
        abort();  // the record does not encode back to the bytes it was read from
    }
    R again;
    if (!again.Decode(wire).ok() || again.Encode() != wire) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    Check<camera::dataGmsl>(bytes);
    Check<camera::dataGmsl2>(bytes);
    Check<camera::dataR5>(bytes);
    return 0;
}
