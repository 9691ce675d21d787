// Product identification over fixture trees of the files the image, boot loader and kernel
// provide.
#include <gmock/gmock.h>

#include <optional>

#include "device/product.hpp"
#include "device_tree.hpp"

namespace device {
namespace {

using testing::DeviceTree;
using namespace std::string_literals;

class ProductTest : public DeviceTree {};

// The module comes from the last path component of nvidia,dtsfilename and the tegra chip id. Board
// numbers such as p2180 or p3668 pick the module, with the second match used when the first names
// none. The chip id must match exactly, so 640 is not 64. With chip id 64, a name holding a
// p-and-digits part gives TK1, while a name without one, or no file at all, gives the unknown
// name.
TEST_F(ProductTest, ModuleFromBoardPartNumbersAndChipId) {
    struct Case {
        const char* dtsfilename;  // nullptr: no file
        const char* chipId;
        const char* module;
    };
    const Case cases[] = {
        {"/dvs/kernel-dts/tegra210-p2180-1000-a00-00-base.dts", "33", "TX1"},
        {"/dvs/kernel-dts/tegra186-quill-p3310-1000-c03-00-base.dts", "24", "TX2"},
        {"/dvs/kernel-dts/tegra186-quill-p3489-0080-a00-00-base.dts", "24", "TX2"},
        {"/dvs/kernel-dts/tegra186-quill-p3489-0000-a00-00-base.dts", "24", "TX2i"},
        {"/dvs/kernel-dts/tegra194-p2888-0001-p2822-0000.dts", "25", "AGX Xavier"},
        {"/dvs/kernel-dts/tegra210-p3448-0000-p3449-0000-b00.dts", "33", "Nano"},
        {"/dvs/kernel-dts/tegra194-p3668-0000-p3509-0000.dts", "25", "NX"},
        // The second match names the board when the first names none.
        {"tegra-p1234-p3668-0001.dts", "25", "NX"},
        // Only the last path component counts.
        {"/p2180/tegra194-p2888-0001.dts", "25", "AGX Xavier"},
        {"tegra124-p1234-0000.dts", "64", "TK1"},
        {"tegra124-p1234-0000.dts", "640", "unkown"},
        {"tegra124-jetson_tk1-pm375-000-c00-00.dts", "64", "unkown"},  // no "p" + digits
        {nullptr, "64", "unkown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dtsfilename != nullptr ? c.dtsfilename : "(none)");
        // The whole /proc tree is cleared per case so an earlier dtsfilename can't answer for the
        // case that has none.
        Remove("/proc");
        if (c.dtsfilename != nullptr) {
            // The device tree terminates its strings with a NUL.
            Write("/proc/device-tree/nvidia,dtsfilename", std::string(c.dtsfilename) + '\0');
        }
        // The trailing line end must not stop the chip id from matching.
        Write("/sys/module/tegra_fuse/parameters/tegra_chip_id", std::string(c.chipId) + "\n");
        EXPECT_EQ(GetProductInfo().ModuleName, c.module);
    }
}

TEST_F(ProductTest, NameVendorAndReleaseFromReleaseFile) {
    struct Case {
        const char* name;
        const char* release;  // nullptr: no file
        const char* json;
    };
    // The release file is split at its last blank: the text before it is product_name, and the
    // text after it, if any, is kestal_release. So a doubled blank leaves one blank in the name,
    // and a trailing blank gives no release. A single word gives no split and the unknown name.
    // vendor is kestal whenever the file exists; with no file, neither product_name nor the
    // release appears.
    const Case cases[] = {
        {"absent", nullptr, R"({"module_name":"unkown","vendor":"unkown"})"},
        {"line end", "KESTAL ZIR XAVIER II 1.2.3\n",
         R"({"module_name":"unkown","product_name":"KESTAL ZIR XAVIER II","vendor":"kestal",)"
         R"("kestal_release":"1.2.3"})"},
        {"one word", "ZIR\n",
         R"({"module_name":"unkown","product_name":"unkown","vendor":"kestal"})"},
        {"trailing blank", "KESTAL ZIR ",
         R"({"module_name":"unkown","product_name":"KESTAL ZIR","vendor":"kestal"})"},
        {"double blank", "KESTAL  1.0",
         R"({"module_name":"unkown","product_name":"KESTAL ","vendor":"kestal",)"
         R"("kestal_release":"1.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/etc");
        if (c.release != nullptr) {
            Write("/etc/kestal_release", c.release);
        }
        EXPECT_EQ(ToJson(GetProductInfo()).dump(), c.json);
        // The image version is the same release text, or empty when the object has none.
        EXPECT_EQ(GetKestalImgVersion(), ToJson(GetProductInfo()).value("kestal_release", ""));
    }
}

// The eeprom file wins when it can be read. The device tree is read only when that file is
// missing, so an eeprom path that exists but can't be read leaves the serial empty.
TEST_F(ProductTest, SerialNumberFromEepromElseDeviceTree) {
    const std::string kDir = "(directory)";  // a directory in place of the file: read fails
    struct Case {
        const char* name;
        std::optional<std::string> eeprom;
        std::optional<std::string> deviceTree;
        std::string serial;
    };
    const Case cases[] = {
        // NULs are trimmed at both ends; the driver's line end stays part of the number.
        {"eeprom", "\0KS20230001\n"s, "1423019045123"s, "KS20230001\n"},
        {"device tree", std::nullopt, "1423019045123\0\0"s, "1423019045123"},
        {"eeprom unreadable", kDir, "1423019045123"s, ""},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/sys");
        Remove("/proc");
        // An optional compares equal to a string only when it holds that same string, so this
        // picks out the directory case.
        if (c.eeprom == kDir) {
            MakeDir("/sys/class/kestal/eeprom/hardware_sn");
        } else if (c.eeprom) {
            Write("/sys/class/kestal/eeprom/hardware_sn", *c.eeprom);
        }
        if (c.deviceTree) {
            Write("/proc/device-tree/serial-number", *c.deviceTree);
        }
        EXPECT_EQ(GetSNInfo(), c.serial);
        auto json = ToJson(GetProductInfo());
        // An empty serial leaves product_sn absent or empty in the JSON.
        EXPECT_EQ(json.value("product_sn", ""), c.serial);
    }
}

// Every NUL and line feed is removed wherever it stands, while carriage returns and blanks stay; a
// missing path and a directory both give an empty string.
TEST_F(ProductTest, ReadFileToFormatDropsNulsAndLineFeedsOnly) {
    Write("/f", "\0\0ab\0c\n\r d\n\0"s);
    EXPECT_EQ(ReadFileToFormat(At("/f")), "abc\r d");
    EXPECT_EQ(ReadFileToFormat(At("/missing")), "");
    MakeDir("/dir");
    EXPECT_EQ(ReadFileToFormat(At("/dir")), "");
}

// Holds true or false when the existence check itself works, and an error with the system's
// message when the check fails for another reason.
TEST_F(ProductTest, PathExistTellsMissingFromFailure) {
    Write("/f", "x");
    auto present = PathExist(At("/f"));
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(*present);
    auto missing = PathExist(At("/nothing"));
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    auto notDir = PathExist(At("/f/child"));  // ENOTDIR is a failure, not "missing"
    ASSERT_FALSE(notDir.ok());
    EXPECT_THAT(notDir.error(), ::testing::HasSubstr("not a directory"));
}

}  // namespace
}  // namespace device
