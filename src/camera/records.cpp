/*
 * Turns the daemon records into their wire bytes and back, and runs one exchange per record.
 * EncodeRecord and DecodeRecord walk the members listed in PackedFields<R>, so that tuple alone
 * fixes the wire order. Send sizes the socket's read by SizeStruct, writes the encoding and
 * decodes the reply into a new record to answer its Result. The per-type methods only forward to
 * these templates.
 */
#include "camera/records.hpp"

#include "common/settings.hpp"

namespace camera {
namespace {

// Explicit byte shifts: the wire is little-endian whatever the host's order.
void PutInt32(std::vector<uint8_t>& out, int32_t value) {
    // Example: -2 becomes 0xFFFFFFFE and is written FE FF FF FF, lowest byte first.
    const auto u = static_cast<uint32_t>(value);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u >> 16));
    out.push_back(static_cast<uint8_t>(u >> 24));
}

int32_t GetInt32(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(u);  // two's complement (modular since C++20)
}

template <class R>
std::vector<uint8_t> EncodeRecord(const R& record) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(SizeStruct(record)));
    // A field is either a plain int32_t or an array of them written element by element, so the
    // Gmsl array of four adds 16 bytes.
    auto put = [&](const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int32_t>) {
            PutInt32(out, field);
        } else {
            for (int32_t v : field) {
                PutInt32(out, v);
            }
        }
    };
    std::apply([&](auto... m) { (put(record.*m), ...); }, PackedFields<R>::kMembers);
    return out;
}

template <class R>
common::Status DecodeRecord(R& record, std::span<const uint8_t> bytes) {
    // Longer input is accepted and its extra bytes are ignored; shorter input fails before
    // anything is written, leaving the record untouched.
    if (bytes.size() < static_cast<size_t>(SizeStruct(record))) {
        return common::Fail("unexpected EOF");
    }
    const uint8_t* p = bytes.data();
    auto get = [&](auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int32_t>) {
            field = GetInt32(p);
            p += 4;
        } else {
            for (int32_t& v : field) {
                v = GetInt32(p);
                p += 4;
            }
        }
    };
    std::apply([&](auto... m) { (get(record.*m), ...); }, PackedFields<R>::kMembers);
    return {};
}

// The whole exchange: encode, send to the record's endpoint, decode the reply into a fresh
// record (which starts as a request would) and answer its Result.
template <class R>
int32_t Send(const R& record, std::chrono::milliseconds timeout) {
    // The read buffer is the record's size, so a 24-byte dataGmsl reply is taken whole and nothing
    // beyond it is read.
    unixSocket endpoint{common::DevicePath(R::kEndpoint), static_cast<int>(SizeStruct(record)),
                        timeout};
    auto reply = endpoint.clientSendData(record.Encode());
    if (!reply) {
        return -1;
    }
    R fresh;
    // A reply shorter than the record fails to decode and is answered -1.
    if (!fresh.Decode(*reply).ok()) {
        return -1;
    }
    return fresh.Result;
}

}  // namespace

// Each size is the record's int32_t count times 4: 1+4+1, 1+1 and five fields.
static_assert(SizeStruct(dataGmsl{}) == 24);
static_assert(SizeStruct(dataGmsl2{}) == 8);
static_assert(SizeStruct(dataR5{}) == 20);

common::Status dataGmsl::Decode(std::span<const uint8_t> bytes) {
    return DecodeRecord(*this, bytes);
}
std::vector<uint8_t> dataGmsl::Encode() const {
    return EncodeRecord(*this);
}
int32_t dataGmsl::sendCmd(std::chrono::milliseconds timeout) const {
    return Send(*this, timeout);
}

common::Status dataGmsl2::Decode(std::span<const uint8_t> bytes) {
    return DecodeRecord(*this, bytes);
}
std::vector<uint8_t> dataGmsl2::Encode() const {
    return EncodeRecord(*this);
}
int32_t dataGmsl2::sendCmd(std::chrono::milliseconds timeout) const {
    return Send(*this, timeout);
}

common::Status dataR5::Decode(std::span<const uint8_t> bytes) {
    return DecodeRecord(*this, bytes);
}
std::vector<uint8_t> dataR5::Encode() const {
    return EncodeRecord(*this);
}
int32_t dataR5::sendCmd(std::chrono::milliseconds timeout) const {
    return Send(*this, timeout);
}

}  // namespace camera
