#pragma once
// Product identification of the device: module and product names from the device tree and
// the Tegra chip id, the vendor, the serial number and the Kestal image release.
#include <nlohmann/json.hpp>
#include <string>

namespace device {

struct ProductInfo {
    std::string ModuleName;
    std::string ProductName;
    std::string Vendor;
    std::string ProductSn;
    std::string KestalRelease;
};

ProductInfo GetProductInfo();
// The hardware serial number (EEPROM first, then the device tree), "" when unknown.
std::string GetSNInfo();
// The release version word of the Kestal image, "" when unknown.
std::string GetKestalImgVersion();
// The file's content with trailing white space and NUL bytes removed, "" when unreadable.
std::string ReadFileToFormat(const std::string& path);
// True when the path exists.
bool PathExist(const std::string& path);
// Members left out when empty.
nlohmann::ordered_json ToJson(const ProductInfo& info);

}  // namespace device
