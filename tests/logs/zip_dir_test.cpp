// ZipDir over a fixture tree, read back with a real unzip; the export's threshold and archive
// folder; the free space of the partition list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "device/device_tree.hpp"
#include "logs/export.hpp"
#include "logs/zip_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs command through the shell and returns everything it wrote to standard output. The exit
// status is dropped, and a failed popen gives an empty string, so a missing or failing unzip shows
// up as a mismatch in the caller's comparison.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

// True when the shell finds an unzip program on the search path; the tests that read the archive
// back skip otherwise.
bool HaveUnzip() {
    return std::system("command -v unzip >/dev/null 2>&1") == 0;
}

// A socket file: opening it fails, for root too.
void MakeSocket(const std::string& path) {
    // bind creates the socket file on disk, and closing the descriptor afterwards leaves that file
    // in place for ZipDir to find. A path longer than sun_path is cut short by snprintf.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

class LogTree : public ::testing::Test {
  protected:
    // Builds a tree with an empty chain of folders, an empty file, a link to a file outside root,
    // a link to a folder, a socket and a FIFO. One run then covers content, the following of file
    // links, and entries that cannot be opened.
    void SetUp() override {
        root_ = dir_.File("var/log");
        namespace fs = std::filesystem;
        fs::create_directories(root_ + "/apt");
        fs::create_directories(root_ + "/empty/deeper");
        fs::create_directories(root_ + "/b/c");
        testutil::WriteText(root_ + "/apt/history.log", "Start-Date: 2024-03-05\n");
        // i * 7919 % 100003 varies the numbers so the lines differ. Each line is about 40 bytes,
        // so the file is roughly half a megabyte: many 32768-byte pieces, yet less than one 1 <<
        // 20 piece.
        for (int i = 0; i < 12000; ++i) {
            syslog_ += "Mar  5 14:07:" + std::to_string(i % 60) + " jetson kernel: event " +
                       std::to_string(i * 7919 % 100003) + "\n";
        }
        testutil::WriteText(root_ + "/syslog", syslog_);
        testutil::WriteText(root_ + "/b/c/z.log", "z");
        testutil::WriteText(root_ + "/b/a.log", "");
        testutil::WriteText(dir_.File("outside.txt"), "outside");
        // The link's target lies outside root, and the archive must hold that file's text rather
        // than the link itself.
        fs::create_symlink(dir_.File("outside.txt"), root_ + "/link.log");
        fs::create_symlink(root_ + "/apt", root_ + "/aptlink");
        MakeSocket(root_ + "/b/sock");
        ASSERT_EQ(::mkfifo((root_ + "/b/fifo").c_str(), 0644), 0);
    }
    testutil::TempDir dir_;
    std::string root_;
    std::string syslog_;  // several pieces of the small piece size below
};

TEST_F(LogTree, EntriesNamesAndContentsThroughUnzip) {
    if (!HaveUnzip()) {
        GTEST_SKIP() << "unzip is not installed";
    }
    // One worker with whole files, and several workers with large files in pieces.
    for (const logs::ZipOptions options :
         {logs::ZipOptions{1, 1 << 20}, logs::ZipOptions{3, 32768}}) {
        SCOPED_TRACE(options.workers);
        std::vector<std::string> diagnostics;
        const std::string target = dir_.File("out.zip");
        ASSERT_TRUE(logs::ZipDir(
                        root_, target,
                        [&](const std::string& line) { diagnostics.push_back(line); }, options)
                        .ok());
        // Entry names start with a slash and come out sorted. They include the FIFO, the socket
        // and the folder link even though these could not be read, while folders, empty or not,
        // get no entry of their own.
        EXPECT_EQ(Output("unzip -Z1 '" + target + "'"),
                  "/apt/history.log\n/aptlink\n/b/a.log\n/b/c/z.log\n/b/fifo\n/b/sock\n"
                  "/link.log\n/syslog\n");
        EXPECT_EQ(Output("unzip -p '" + target + "' /apt/history.log"), "Start-Date: 2024-03-05\n");
        EXPECT_EQ(Output("unzip -p '" + target + "' /link.log"), "outside");
        EXPECT_EQ(Output("unzip -p '" + target + "' /syslog"), syslog_);
        // An entry whose file failed to open is stored with no content.
        EXPECT_EQ(Output("unzip -p '" + target + "' /b/sock"), "");
        // unzip -t checks every entry's CRC; exit status 0 means all of them passed.
        EXPECT_EQ(std::system(("unzip -tq '" + target + "' >/dev/null").c_str()), 0);
        // Deflate, no directory entries, no time stamp.
        const std::string verbose = Output("unzip -Zl '" + target + "'");
        // In the unzip -Zl listing, the method column shows stor for stored entries and defN for
        // deflated ones.
        EXPECT_EQ(verbose.find(" stor "), std::string::npos) << verbose;
        EXPECT_NE(verbose.find(" defN "), std::string::npos) << verbose;
        EXPECT_EQ(verbose.find("/empty"), std::string::npos);
        // The socket, the FIFO and the link to a folder cannot be read as files.
        ASSERT_EQ(diagnostics.size(), 3u);
        for (const std::string& line : diagnostics) {
            // rfind with position 0 can only match at the start, so this is a prefix check; each
            // diagnostic is a whole line ending in a newline.
            EXPECT_EQ(line.rfind("Open failed: open ", 0), 0u) << line;
            EXPECT_EQ(line.back(), '\n');
        }
    }
}

TEST_F(LogTree, TargetThatCannotBeCreated) {
    std::vector<std::string> diagnostics;
    auto status = logs::ZipDir(root_, dir_.File("missing/out.zip"),
                               [&](const std::string& line) { diagnostics.push_back(line); });
    // The target's parent folder "missing" does not exist, so creating the zip fails and exactly
    // one diagnostic reports it.
    ASSERT_FALSE(status.ok());
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].rfind("Create zip file failed: open ", 0), 0u);
}

TEST_F(LogTree, ExportThresholdAndArchiveFolder) {
    const std::string archives = dir_.File("dist/log");
    const std::time_t when = 1709647629;  // some local time
    // One byte under kMinFreeSpace is refused: code 0, the low-space message, no data, and the
    // archive folder is not even created.
    auto tooLittle = logs::ExportLogs(logs::kMinFreeSpace - 1, when, root_, archives, nullptr);
    EXPECT_EQ(tooLittle.code, 0);
    EXPECT_EQ(tooLittle.message, "剩余空间不足100M,日志导出失败");
    EXPECT_FALSE(tooLittle.data);
    EXPECT_FALSE(std::filesystem::exists(archives));

    // Exactly kMinFreeSpace is enough, so the threshold is inclusive. data holds the folder's last
    // name "log" plus the archive's name.
    auto first = logs::ExportLogs(logs::kMinFreeSpace, when, root_, archives, nullptr);
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(first.message, "日志导出成功");
    ASSERT_TRUE(first.data);
    EXPECT_EQ(*first.data, "log/" + logs::ArchiveName(when));
    // The archive folder's permission bits are 0644 less the process umask.
    EXPECT_EQ(testutil::ModeOf(archives), 0644u & ~testutil::CurrentUmask());

    // 61 seconds later the name differs, yet afterwards the folder holds a single file, the new
    // one: the earlier archive does not stay.
    auto second = logs::ExportLogs(logs::kMinFreeSpace + 1, when + 61, root_, archives, nullptr);
    ASSERT_TRUE(second.data);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(archives)) {
        names.push_back(e.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ("log/" + names[0], *second.data);
}

TEST(ArchiveName, LocalTimeForm) {
    const std::string name = logs::ArchiveName(std::time(nullptr));
    // Only the length of the sample name matters here, 34 characters.
    ASSERT_EQ(name.size(), std::string("system_log_2024-03-05_14:07:09.zip").size());
    EXPECT_EQ(name.substr(0, 11), "system_log_");
    EXPECT_EQ(name.substr(name.size() - 4), ".zip");
    // After the 11-character prefix, the year takes indexes 11 to 14, so 15 is the first dash. The
    // date ends at 20, 21 is the underscore, the hour takes 22 and 23, and 24 is the first colon.
    EXPECT_EQ(name[15], '-');
    EXPECT_EQ(name[21], '_');
    EXPECT_EQ(name[24], ':');
}

class DiskInfo : public device::testing::DeviceTree {};

TEST_F(DiskInfo, FirstMountOfEachPhysicalDevice) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs("/", &fs), 0);
    // Available bytes on the root file system: the value that the first mount list should sum to.
    const double once = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);

    // In this list tmpfs and proc are marked nodev and ext4 is not.
    Write("/proc/filesystems", "nodev\ttmpfs\nnodev\tproc\n\text4\n");
    Write("/proc/self/mounts",
          "/dev/root / ext4 rw 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "/dev/root /tmp ext4 rw 0 0\n"            // the same device again: counted once
          "/dev/gone /nonexistent ext4 rw 0 0\n");  // usage unknown: adds nothing
    const double sum = static_cast<double>(logs::getDiskAllInfo());
    // The 10% band allows free space to change between the two readings; the + 1 keeps the upper
    // bound above zero when once is 0.
    EXPECT_GT(sum, once * 0.9);
    EXPECT_LT(sum, once * 1.1 + 1);

    // Only a nodev file system and an unreadable mount remain, so nothing is counted.
    Write("/proc/self/mounts", "tmpfs / tmpfs rw 0 0\n/dev/gone /nonexistent ext4 rw 0 0\n");
    EXPECT_EQ(logs::getDiskAllInfo(), 0u);
    // With the file system list gone as well, the sum stays 0.
    Remove("/proc/filesystems");
    EXPECT_EQ(logs::getDiskAllInfo(), 0u);
}

}  // namespace
