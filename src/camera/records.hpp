#pragma once
// The command records sent to the local camera and synchronisation daemons. On the wire a
// record is its fields one after the other, each a signed 32-bit integer in two's complement,
// little-endian, with no header, length or padding. A reply has the layout of its request;
// only its Result is read (0 success, anything else failure).
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "camera/size_struct.hpp"
#include "camera/unix_socket.hpp"
#include "common/result.hpp"

namespace camera {

// The only command number the service sends.
inline constexpr int32_t kCmdApply = 2;

// To the GMSL-1 camera daemon: the camera types of the first four entries, 24 bytes.
struct dataGmsl {
    static constexpr std::string_view kEndpoint = "/tmp/server.gmsl.1";
    int32_t Cmd = kCmdApply;
    std::array<int32_t, 4> Gmsl{};
    int32_t Result = -1;

    common::Status Decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> Encode() const;
    // The Result of the daemon's reply, or -1 when there is no usable reply.
    int32_t sendCmd(std::chrono::milliseconds timeout = kReplyTimeout) const;
};

// To the GMSL-2 camera daemon, which reads the camera file itself: 8 bytes.
struct dataGmsl2 {
    static constexpr std::string_view kEndpoint = "/tmp/server.gmsl.2";
    int32_t Cmd = kCmdApply;
    int32_t Result = -1;

    common::Status Decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> Encode() const;
    int32_t sendCmd(std::chrono::milliseconds timeout = kReplyTimeout) const;
};

// To the synchronisation daemon: 20 bytes, Result standing before FreqA.
struct dataR5 {
    static constexpr std::string_view kEndpoint = "/tmp/gps_file";
    int32_t Cmd = kCmdApply;
    int32_t Type = 2;
    int32_t Freq = 25;
    int32_t Result = -1;
    int32_t FreqA = 25;

    common::Status Decode(std::span<const uint8_t> bytes);
    std::vector<uint8_t> Encode() const;
    int32_t sendCmd(std::chrono::milliseconds timeout = kReplyTimeout) const;
};

// Field order on the wire (also the packed-size walk of SizeStruct).
template <>
struct PackedFields<dataGmsl> {
    static constexpr auto kMembers =
        std::make_tuple(&dataGmsl::Cmd, &dataGmsl::Gmsl, &dataGmsl::Result);
};
template <>
struct PackedFields<dataGmsl2> {
    static constexpr auto kMembers = std::make_tuple(&dataGmsl2::Cmd, &dataGmsl2::Result);
};
template <>
struct PackedFields<dataR5> {
    static constexpr auto kMembers = std::make_tuple(&dataR5::Cmd, &dataR5::Type, &dataR5::Freq,
                                                     &dataR5::Result, &dataR5::FreqA);
};

}  // namespace camera
