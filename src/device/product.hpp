#pragma once
// Product identification of the device: the Jetson module (device-tree board part numbers
// and the Tegra chip id), the product name and release (/etc/kestal_release), the vendor
// and the serial number (EEPROM driver, else the device tree). Nothing is cached and no
// call fails: what cannot be read becomes "unkown" or an empty field.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace device {

struct ProductInfo {
    std::string ModuleName;     // "module_name"
    std::string ProductName;    // "product_name"
    std::string Vendor;         // "vendor"
    std::string ProductSn;      // "product_sn"
    std::string KestalRelease;  // "kestal_release"
};

ProductInfo GetProductInfo();
// The product serial number with NULs trimmed at both ends, "" when it can't be read.
std::string GetSNInfo();
// The last word of the release file, "" when it has fewer than two words.
std::string GetKestalImgVersion();
// The file's content without NUL bytes and line feeds, "" when it can't be read.
std::string ReadFileToFormat(const std::string& path);
// true when the path can be stat'ed, false when it does not exist, an error otherwise.
common::Result<bool> PathExist(const std::string& path);
// The module name for the board part numbers and chip id, "" when none fits.
std::string jetsonBoard(std::string_view partNumbers, std::string_view chipId);
// Keys in record order, each left out when its text is empty.
nlohmann::ordered_json ToJson(const ProductInfo& info);

}  // namespace device
