// Network interfaces of the live kernel: links, flags and addresses from getifaddrs (which
// asks the kernel over netlink), the MTU from /sys/class/net.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/proc_text.hpp"

namespace device::metrics {

namespace {

// Turns the interface flag bits into words in the table's order. Bits outside the table are
// dropped, so flags 0 gives an empty list.
std::vector<std::string> FlagWords(unsigned flags) {
    std::vector<std::string> words;
    const std::pair<unsigned, const char*> names[] = {{IFF_UP, "up"},
                                                      {IFF_BROADCAST, "broadcast"},
                                                      {IFF_LOOPBACK, "loopback"},
                                                      {IFF_POINTOPOINT, "pointtopoint"},
                                                      {IFF_MULTICAST, "multicast"},
                                                      {IFF_RUNNING, "running"}};
    for (const auto& [bit, name] : names) {
        if (flags & bit) {
            words.emplace_back(name);
        }
    }
    return words;
}

int PrefixLength(const unsigned char* mask, size_t bytes) {
    int bits = 0;
    for (size_t i = 0; i < bytes; ++i) {
        bits += std::popcount(static_cast<unsigned>(mask[i]));
    }
    return bits;
}

// "address/prefix", or "" for a family without a text form here.
std::string Cidr(const sockaddr* addr, const sockaddr* mask) {
    // INET6_ADDRSTRLEN holds the longest IPv6 text, so it fits either family.
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // Without a netmask the address is taken as a single host: /32 here and /128 below.
        prefix = 32;
        if (mask != nullptr) {
            const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
            prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
        }
    } else if (addr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        prefix = 128;
        if (mask != nullptr) {
            const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
            prefix = PrefixLength(m->sin6_addr.s6_addr, 16);
        }
    } else {
        return {};
    }
    return std::string(text) + "/" + std::to_string(prefix);
}

std::string HardwareAddress(const sockaddr_ll* ll) {
    // sll_halen is capped to the array size so that a large length cannot read past sll_addr.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address, such as a loopback link reports, is given as an empty text.
    if (std::all_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b == 0; })) {
        return {};
    }
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        char byte[4];
        // Four bytes fit ":xx" plus the terminating NUL. E.g. six bytes give "aa:bb:cc:dd:ee:ff".
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ":%02x", ll->sll_addr[i]);
        out += byte;
    }
    return out;
}

int Mtu(const std::string& name) {
    auto text = common::ReadWholeFile(common::DevicePath("/sys/class/net/" + name + "/mtu"));
    if (!text.ok()) {
        return 0;
    }
    std::string_view v = common::TrimSpace(*text);
    int mtu = 0;
    // On a failed parse from_chars leaves mtu at 0, the same answer as an unreadable file.
    std::from_chars(v.data(), v.data() + v.size(), mtu);
    return mtu;
}

}  // namespace

// getifaddrs yields one entry per interface and address. Entries are merged by base name into one
// record each, then each record gets an MTU and the list is sorted by index.
common::Result<std::vector<InterfaceStat>> NetInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return common::Fail(std::string("getifaddrs: ") + std::strerror(errno));
    }
    std::vector<InterfaceStat> out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // IPv4 addresses carry their label ("eth0:1"); ':' is not allowed in link names.
        std::string name = a->ifa_name;
        name = name.substr(0, name.find(':'));
        // The linear search keeps the first-seen order of links, which the stable sort below
        // preserves among equal indexes.
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const InterfaceStat& i) { return i.name == name; });
        if (it == out.end()) {
            InterfaceStat link;
            link.name = name;
            link.index = static_cast<int>(::if_nametoindex(name.c_str()));
            link.flags = FlagWords(a->ifa_flags);
            out.push_back(std::move(link));
            // push_back may reallocate, so the iterator is taken afresh from the new end.
            it = out.end() - 1;
        }
        if (a->ifa_addr == nullptr) {
            continue;
        }
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // The link-level entry overrides the index and flags set from the first entry seen for
            // this name.
            it->index = ll->sll_ifindex;
            it->flags = FlagWords(a->ifa_flags);
            it->hardwareaddr = HardwareAddress(ll);
        } else if (std::string cidr = Cidr(a->ifa_addr, a->ifa_netmask); !cidr.empty()) {
            it->addrs.push_back(std::move(cidr));
        }
    }
    ::freeifaddrs(list);

    // Runs after freeifaddrs, since the records hold their own copies of the name strings.
    for (InterfaceStat& i : out) {
        i.mtu = Mtu(i.name);
    }
    // A failed if_nametoindex leaves index 0, which sorts that link first.
    std::stable_sort(out.begin(), out.end(), [](const InterfaceStat& a, const InterfaceStat& b) {
        return a.index < b.index;
    });
    return out;
}

}  // namespace device::metrics
