/*
 * Gives each test its own device root. SetUp points the common device-root setting at a fresh
 * temporary directory, and TearDown sets it back to "/", so code that resolves device paths
 * through that setting sees only what the test creates. Write, MakeDir and Remove each map an
 * absolute device path under the root through At. OnPath stands apart and lets tests skip when a
 * program is not found on PATH.
 */
#pragma once
// A temporary device root for one test: files are written under it and the service resolves
// device paths there until the fixture ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings.hpp"
#include "support/temp_dir.hpp"

namespace device::testing {

class DeviceTree : public ::testing::Test {
  protected:
    void SetUp() override { common::SetDeviceRoot(root_); }
    void TearDown() override { common::SetDeviceRoot("/"); }

    // "/proc/stat" -> "<root>/proc/stat"
    std::string At(const std::string& absolute) const { return root_ + absolute; }

    void Write(const std::string& absolute, const std::string& content, mode_t mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(At(absolute)).parent_path());
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // runs; binary mode keeps NULs and carriage returns exactly as written.
        std::ofstream(At(absolute), std::ios::binary | std::ios::trunc) << content;
        ::chmod(At(absolute).c_str(), mode);
    }
    void MakeDir(const std::string& absolute) { std::filesystem::create_directories(At(absolute)); }
    void Remove(const std::string& absolute) { std::filesystem::remove_all(At(absolute)); }

    testutil::TempDir dir_{"device-tree-"};
    // Must stay declared after dir_, since members are initialised in declaration order.
    std::string root_ = dir_.Path();
};

inline bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Splits on ':'. The <= test also visits a trailing empty entry, so "a:" checks a/<program>
    // and then /<program>.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace device::testing
