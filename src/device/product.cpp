/*
 * Gathers the product record from files under common::DevicePath. The release file gives the
 * vendor, name and version, and the device-tree file name and Tegra chip id give the module. The
 * EEPROM or the device tree gives the serial number. GetProductInfo calls the helpers in that
 * order, and ToJson drops the empty fields.
 */
#include "device/product.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/proc_text.hpp"

namespace device {

namespace {

constexpr const char* kUnknown = "unkown";  // the word the front end expects

// Device-tree properties end in NUL bytes. Only the NULs at the ends are removed; inner ones stay.
std::string_view TrimNul(std::string_view s) {
    while (!s.empty() && s.front() == '\0') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == '\0') {
        s.remove_suffix(1);
    }
    return s;
}

bool IsPartChar(char c) {
    return (c >= '0' && c <= '9') || c == '-';
}

// Every non-overlapping match of p([0-9-]+), left to right; the group of each.
std::vector<std::string_view> PartNumberGroups(std::string_view name) {
    std::vector<std::string_view> groups;
    size_t i = 0;
    while (i < name.size()) {
        // A 'p' followed by a digit or '-' opens a group. E.g.
        // "tegra194-p2888-0001-p2822-0000.dts" yields "2888-0001-" and "2822-0000", because '-'
        // keeps the first group running up to the next 'p'.
        if (name[i] == 'p' && i + 1 < name.size() && IsPartChar(name[i + 1])) {
            size_t end = i + 1;
            while (end < name.size() && IsPartChar(name[end])) {
                ++end;
            }
            // The views point into name, which must outlive the returned vector.
            groups.push_back(name.substr(i + 1, end - i - 1));
            i = end;
        } else {
            ++i;
        }
    }
    return groups;
}

}  // namespace

std::string ReadFileToFormat(const std::string& path) {
    auto content = common::ReadWholeFile(path);
    if (!content.ok()) {
        return {};
    }
    std::string out;
    out.reserve(content->size());
    for (char c : *content) {
        // Every NUL and line feed is removed wherever it sits; a carriage return stays.
        if (c != '\0' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

common::Result<bool> PathExist(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    // Other stat failures, such as denied search permission, become an error rather than false.
    if (errno == ENOENT) {
        return false;
    }
    return common::Fail(detail::SysError("stat", path, errno));
}

std::string GetSNInfo() {
    const std::string eeprom = common::DevicePath("/sys/class/kestal/eeprom/hardware_sn");
    // An EEPROM file that exists but can't be read gives no serial number: the device tree
    // is only the fallback for devices without the EEPROM driver.
    auto raw = common::FileExist(eeprom)
                   ? common::ReadWholeFile(eeprom)
                   : common::ReadWholeFile(common::DevicePath("/proc/device-tree/serial-number"));
    if (!raw.ok()) {
        return {};
    }
    return std::string(TrimNul(*raw));
}

std::string GetKestalImgVersion() {
    auto words = common::Split(ReadFileToFormat(common::DevicePath("/etc/kestal_release")), " ");
    // E.g. "Kestal Box 1.2.3" gives "1.2.3". A single word is taken as no version.
    if (words.size() < 2) {
        return {};
    }
    return words.back();
}

std::string jetsonBoard(std::string_view partNumbers, std::string_view chipId) {
    auto has = [&](std::string_view part) {
        return partNumbers.find(part) != std::string_view::npos;
    };
    // The checks run in this order and match anywhere in the text. "3489-0080" is tested before
    // plain "3489" so that it gives TX2, not TX2i.
    if (has("2180")) {
        return "TX1";
    }
    if (has("3310") || has("3489-0080")) {
        return "TX2";
    }
    if (has("3489")) {
        return "TX2i";
    }
    if (has("2888")) {
        return "AGX Xavier";
    }
    if (has("3448")) {
        return "Nano";
    }
    if (has("3668")) {
        return "NX";
    }
    // The chip id decides only when no part number matched.
    if (chipId == "64") {
        return "TK1";
    }
    return {};
}

ProductInfo GetProductInfo() {
    ProductInfo info;
    const std::string release = common::DevicePath("/etc/kestal_release");
    auto exists = PathExist(release);
    if (exists.ok() && *exists) {
        info.Vendor = "kestal";
        auto words = common::Split(ReadFileToFormat(release), " ");
        // The product name is every word but the last, joined by one blank: "Kestal Box 1.2.3"
        // gives "Kestal Box".
        if (words.size() > 1) {
            for (size_t i = 0; i + 1 < words.size(); ++i) {
                if (i > 0) {
                    info.ProductName += ' ';
                }
                info.ProductName += words[i];
            }
        } else {
            info.ProductName = kUnknown;
        }
    } else {
        // A stat error also lands here and leaves ProductName empty, so ToJson omits it.
        info.Vendor = kUnknown;
    }

    std::string dts = ReadFileToFormat(common::DevicePath("/proc/device-tree/nvidia,dtsfilename"));
    std::string_view board = dts;
    if (auto slash = board.rfind('/'); slash != std::string_view::npos) {
        board.remove_prefix(slash + 1);
    }
    const std::string chipId =
        ReadFileToFormat(common::DevicePath("/sys/module/tegra_fuse/parameters/tegra_chip_id"));
    // The first group that names a module wins. With no p-group in the file name, the chip id is
    // never consulted either.
    for (std::string_view group : PartNumberGroups(board)) {
        info.ModuleName = jetsonBoard(group, chipId);
        if (!info.ModuleName.empty()) {
            break;
        }
    }
    if (info.ModuleName.empty()) {
        info.ModuleName = kUnknown;
    }

    info.ProductSn = GetSNInfo();
    info.KestalRelease = GetKestalImgVersion();
    return info;
}

nlohmann::ordered_json ToJson(const ProductInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto put = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            j[key] = value;
        }
    };
    put("module_name", info.ModuleName);
    put("product_name", info.ProductName);
    put("vendor", info.Vendor);
    put("product_sn", info.ProductSn);
    put("kestal_release", info.KestalRelease);
    return j;
}

}  // namespace device
