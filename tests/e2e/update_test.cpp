// Software update through the running binary: fake dpkg, apt-get, apt and reboot first in
// its PATH (scripts/fixtures/update.sh), a signature-checking S3 listing server for the
// update bucket, and the service in a private PID namespace, since stopping a run and a
// check's time-out kill apt processes by name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.hpp"
#include "update/s3_server.hpp"

namespace {

using e2e::Request;
using e2e::Response;
using Json = nlohmann::ordered_json;
namespace bh = boost::beast::http;
namespace net = boost::asio;

// The same pair is passed to the S3 listing server and to the service configuration, so the
// service's signed listing requests verify.
const std::string kKey = "AKIAKESTALTESTKEY0000000000000000000000A";
const std::string kSecret = "kestal/test+secret/0000000000000000000000";
// The banner line the run stream opens and closes with, as it comes out of ParseEvents, newline
// included.
const std::string kBanner = std::string(52, '#') + "\n";
// The installed versions of the fixture's core packages before an upgrade, and the candidate
// versions the fake apt offers.
const std::string kCore32_4_3 = "32.4.3-20200625213407";
const std::string kCore32_4_4 = "32.4.4-20201016123640";

// One server-sent event: the name comes from its event: line, and the data from its data: lines
// joined by newlines.
struct Event {
    std::string name;
    std::string data;
};

// Events as a browser's event source delivers them.
std::vector<Event> ParseEvents(const std::string& body) {
    // Blocks end at a blank line, and text after the last "\n\n" is an unfinished event that is
    // dropped. Within a block, event: sets the name, each data: line adds its value plus a
    // newline, and one leading space is removed. Example: "event:message\ndata:###\ndata:\n\n"
    // builds "###\n\n"; dropping the last newline leaves "###\n".
    std::vector<Event> events;
    size_t pos = 0;
    for (size_t end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", pos)) {
        Event e;
        std::string data;
        bool any = false;
        std::string block = body.substr(pos, end - pos);
        pos = end + 2;
        size_t lp = 0;
        // The <= reads the text after the block's last newline too, even when it is empty; lp then
        // jumps to size + 1 to end the loop.
        while (lp <= block.size()) {
            size_t le = block.find('\n', lp);
            std::string line =
                block.substr(lp, le == std::string::npos ? std::string::npos : le - lp);
            lp = le == std::string::npos ? block.size() + 1 : le + 1;
            // Strips one space only, so "data:data: close" yields "data: close", as the run tests
            // expect of the close event.
            auto value = [&](size_t n) {
                std::string v = line.substr(n);
                return (!v.empty() && v[0] == ' ') ? v.substr(1) : v;
            };
            // rfind at position 0 is a prefix test; lines of any other field are ignored.
            if (line.rfind("event:", 0) == 0) {
                e.name = value(6);
            } else if (line.rfind("data:", 0) == 0) {
                data += value(5) + "\n";
                any = true;
            }
        }
        // Removes the newline added after the last data line; an event without data keeps empty
        // data.
        if (any) {
            data.pop_back();
        }
        e.data = data;
        events.push_back(e);
    }
    return events;
}

// Reads an event stream; onBody sees the body so far after every read and returns false to
// hang up. Bounded by a read time-out and a count of reads.
struct StreamResult {
    int status = 0;
    std::string contentType, cacheControl, body;
    std::vector<Event> events;
};
StreamResult ReadStream(unsigned short port, const std::string& target, const std::string& cookie,
                        const std::function<bool(const std::string&)>& onBody = {}) {
    // Plain HTTP on loopback. The 30-second receive time-out turns a stalled stream into a read
    // error that ends the loop below.
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    timeval tv{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bh::request<bh::empty_body> req{bh::verb::get, target, 11};
    req.set(bh::field::host, "127.0.0.1");
    req.set(bh::field::cookie, cookie);
    bh::write(socket, req);
    boost::beast::flat_buffer buffer;
    bh::response_parser<bh::string_body> parser;
    // 16 MiB cap on the collected stream body.
    parser.body_limit(16 << 20);
    boost::system::error_code ec;
    StreamResult out;
    // If the header cannot be read, status stays 0 and every other field stays empty.
    bh::read_header(socket, buffer, parser, ec);
    if (ec) {
        return out;
    }
    out.status = static_cast<int>(parser.get().result_int());
    out.contentType = std::string(parser.get()[bh::field::content_type]);
    out.cacheControl = std::string(parser.get()[bh::field::cache_control]);
    // Reads until the parser sees the end of the response, a read fails or times out, onBody
    // returns false, or 100000 reads pass. Whatever arrived is kept and parsed in every case.
    for (int i = 0; i < 100000 && !parser.is_done(); ++i) {
        bh::read_some(socket, buffer, parser, ec);
        if (ec) {
            break;
        }
        if (onBody && !onBody(parser.get().body())) {
            break;
        }
    }
    out.body = parser.get().body();
    out.events = ParseEvents(out.body);
    return out;
}

// Returns the data of message events only, in stream order; the final close event is left out.
std::vector<std::string> MessageData(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name == "message") {
            out.push_back(e.data);
        }
    }
    return out;
}

// Index of the first line starting with prefix, or std::string::npos if there is none, which is
// why callers compare against the string sentinel.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Splits on newlines; text after the last newline is dropped, so an empty file gives no lines and
// "a\nb" gives one.
std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = e2e::ReadFile(path);
    size_t pos = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', pos)) {
        lines.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return lines;
}

// Command lines of the machine's processes that start with prefix (the host sees the
// processes of the service's namespace too).
int CountProcesses(const std::string& prefix) {
    // Only the numeric /proc entries are processes. cmdline separates arguments with NUL bytes, so
    // a prefix containing spaces matches only a command line that holds those spaces itself.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = e2e::ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.rfind(prefix, 0) == 0) {
            ++n;
        }
    }
    return n;
}

// True when a TCP connect to the loopback port succeeds; used to wait until a stopped service has
// released its port.
bool PortOpen(unsigned short port) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

class UpdateE2E : public ::testing::Test {
  protected:
    // Skips rather than fails when the machine lacks root, a nonempty SudoUser or a working
    // unshare.
    void SetUp() override {
        if (::geteuid() != 0 || e2e::SudoUser().empty()) {
            GTEST_SKIP() << "needs root: a real login and a private PID namespace (unshare)";
        }
        if (e2e::Shell("unshare --pid --fork --mount-proc true") != 0) {
            GTEST_SKIP() << "unshare --pid --mount-proc is not available here";
        }
        // The listing holds Release.gpg keys for three suites under the zivov2 prefix and one
        // under another prefix. The newest-suite test expects r32.5.0, so the other prefix's suite
        // does not count.
        s3_ = std::make_unique<s3test::Server>(
            kKey, kSecret, "kestal-device-ota",
            std::vector<std::string>{
                "zivov2/dists/r32.4.3/Release.gpg", "zivov2/dists/r32.4.4/Release.gpg",
                "zivov2/dists/r32.5.0/Release.gpg", "other/dists/r40.0.0/Release.gpg"});
        // UpdateCheckTimeoutSeconds=2 is the limit that the hang row of the check test runs into.
        service_ = std::make_unique<e2e::Service>(
            "repositoryDomain=repo.kestal.example\nUpdateCheckTimeoutSeconds=2\notaEndpoint=" +
            s3_->Endpoint() + "\notaAccessKeyId=" + kKey + "\notaSecretAccessKey=" + kSecret +
            "\n");
        const std::string work = service_->Work();
        // Builds the fake device tree and tools, then sets a 0.05-second step delay that the
        // slower tests raise through SetMode.
        ASSERT_EQ(e2e::Shell("set -e; source '" + std::string(KS_SOURCE_DIR) +
                             "/scripts/fixtures/update.sh'; make_update_fixture '" + work +
                             "/device' '" + work + "/fakebin'; echo 0.05 > '" + work +
                             "/device/var/lib/fake-apt/step-delay'"),
                  0);
        // The fake tools must come first in the service's PATH to shadow the real ones.
        service_->PrependPath(work + "/fakebin");
        // --kill-child signals the forked child when unshare ends, so stopping the service takes
        // its whole namespace down.
        service_->SetLauncher({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
        ASSERT_TRUE(service_->Start()) << service_->Stderr();
        // Every request that needs a login sends this cookie; RoutesNeedALogin leaves it out on
        // purpose.
        cookie_ = e2e::LoginCookie(service_->Port());
        ASSERT_FALSE(cookie_.empty());
    }
    // Path of a file in the device tree's fake apt state directory.
    std::string State(const std::string& name) const {
        return service_->Device() + "/var/lib/fake-apt/" + name;
    }
    // Writes a one-line control value there, such as update-mode or step-delay.
    void SetMode(const std::string& file, const std::string& value) {
        e2e::WriteFile(State(file), value + "\n");
    }
    std::string SourceFile() const {
        return service_->Device() + "/etc/apt/sources.list.d/kestal-l4t-apt-source.list";
    }
    // Parses with exceptions off, so a bad body gives a discarded value and a failed expectation
    // instead of a throw.
    Json GetJson(const std::string& target) {
        Response r = Request(service_->Port(), "GET", target, {{"Cookie", cookie_}});
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    Json PostJson(const std::string& target, const std::string& body, int status = 200) {
        Response r = Request(service_->Port(), "POST", target, {{"Cookie", cookie_}}, body);
        EXPECT_EQ(r.status, status) << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    std::string History() const { return e2e::ReadFile(service_->Work() + "/update.cfg"); }

    std::unique_ptr<s3test::Server> s3_;
    std::unique_ptr<e2e::Service> service_;
    std::string cookie_;
};

TEST_F(UpdateE2E, InventoryAndFirstHistoryLine) {
    Json debs = GetJson("/api/upgrade/debs");
    EXPECT_EQ(debs["code"], 1);
    EXPECT_EQ(debs["message"], "获取deb信息成功");
    EXPECT_EQ(debs["data"].dump(), Json::parse(R"([{"name":"kestal-zozurizadaz","version":"1.0.3"},
                {"name":"nvidia-l4t-core","version":"32.4.3-20200625213407"},
                {"name":"nvidia-l4t-cuda","version":"32.4.3-20200625213407"},
                {"name":"libfoo-accel","version":"2.1.0"}])")
                                       .dump());

    const auto lines = FileLines(service_->Work() + "/update.cfg");
    ASSERT_EQ(lines.size(), 1u);
    // Only the ID and the tail are checked; the field between them is not.
    EXPECT_TRUE(lines[0].starts_with("1|"));
    EXPECT_TRUE(
        lines[0].ends_with("|r32.4.4|kestal-zozurizadaz=1.0.3 nvidia-l4t-core=" + kCore32_4_3 +
                           " nvidia-l4t-cuda=" + kCore32_4_3 + " libfoo-accel=2.1.0 "))
        << lines[0];
    Json history = GetJson("/api/upgrade/historyversion");
    EXPECT_EQ(history["code"], 1);
    ASSERT_EQ(history["data"].size(), 1u);
    EXPECT_EQ(history["data"][0]["id"], 1);
    EXPECT_EQ(history["data"][0]["jetpack"], "r32.4.4");
    EXPECT_EQ(history["data"][0]["aptdebs"].size(), 4u);
    // History entries carry no new_version.
    EXPECT_FALSE(history["data"][0]["aptdebs"][0].contains("new_version"));

    // A second start with the file present adds nothing.
    service_->Stop();
    // Waits up to 100 × 50 ms = 5 s for the old process to release the port before restarting.
    for (int i = 0; i < 100 && PortOpen(service_->Port()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(service_->Start());
    cookie_ = e2e::LoginCookie(service_->Port());
    EXPECT_EQ(FileLines(service_->Work() + "/update.cfg").size(), 1u);
    ::unlink((service_->Work() + "/update.cfg").c_str());
    // With the history file gone, the history route answers code 0 and no data.
    EXPECT_EQ(GetJson("/api/upgrade/historyversion").dump(), R"({"code":0,"message":"获取失败"})");
}

TEST_F(UpdateE2E, CheckOutcomes) {
    struct Row {
        const char* mode;
        int code;
        const char* message;
        size_t upgrades;
    };
    // Each row sets the fake apt-get update outcome and gives the check's expected code, message
    // and number of upgrades. The hang row outlasts the two-second check time-out set in SetUp.
    const Row rows[] = {
        {"fail", 0, "exit status 100", 0},
        {"error", 3, "获取软件源出现错误，请检测配置", 0},
        {"warn", 4, "可能存在未签名仓库或者其他警告信息", 2},
        {"ok", 1, "有可更新的安装包", 2},
        {"hang", 0, "获取更新信息超时", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        SetMode("update-mode", row.mode);
        Json r = GetJson("/api/upgrade/check");
        EXPECT_EQ(r["code"], row.code);
        EXPECT_EQ(r["message"], row.message);
        // Rows without upgrades must leave data out altogether.
        if (row.upgrades == 0) {
            EXPECT_FALSE(r.contains("data")) << r.dump();
            continue;
        }
        ASSERT_EQ(r["data"].size(), row.upgrades) << r.dump();
        // Plan entries hold name, installed version and candidate in that key order, which the
        // dump comparison checks through ordered_json.
        EXPECT_EQ(r["data"][0].dump(), Json({{"name", "nvidia-l4t-core"},
                                             {"version", kCore32_4_3},
                                             {"new_version", kCore32_4_4}})
                                           .dump());
        EXPECT_EQ(r["data"][1]["name"], "nvidia-l4t-cuda");
    }
    // The time-out killed the apt processes, a helper outside the check's process group too.
    for (int i = 0; i < 50 && CountProcesses("apt-get update helper") > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(CountProcesses("apt-get update helper"), 0);

    // A suite with no candidates: nothing to upgrade.
    SetMode("update-mode", "ok");
    // Code 2 comes with an empty data array, unlike the failure codes above, which omit data.
    e2e::WriteFile(SourceFile(), "deb http://repo.kestal.example/zivov2/ r32.9.9 main\n");
    EXPECT_EQ(GetJson("/api/upgrade/check").dump(),
              R"({"code":2,"data":[],"message":"现在己经是最新版本"})");
    ::unlink(SourceFile().c_str());
    // Without the source file, the check answers code 0, and newversion reports an empty suite.
    EXPECT_EQ(GetJson("/api/upgrade/check").dump(), R"({"code":0,"message":"该设备不支持更新"})");
    EXPECT_EQ(GetJson("/api/upgrade/newversion").dump(),
              R"({"code":0,"data":"","message":"没有新版本"})");
}

TEST_F(UpdateE2E, NewestSuiteAndSourceSwitchOnCheck) {
    SetMode("update-mode", "ok");
    // r32.5.0 is the highest zivov2 suite in the listing set up in SetUp.
    EXPECT_EQ(GetJson("/api/upgrade/newversion").dump(),
              R"({"code":1,"data":"r32.5.0","message":"有新版本"})");
    const std::string before = e2e::ReadFile(SourceFile());
    // Only the exact value true switches the source; True and 1 leave the file unchanged.
    for (const char* value : {"True", "1"}) {
        Json r = GetJson(std::string("/api/upgrade/check?update_apt_src=") + value);
        EXPECT_EQ(r["code"], 1);
        EXPECT_EQ(e2e::ReadFile(SourceFile()), before);
    }
    Json r = GetJson("/api/upgrade/check?update_apt_src=true");
    // The check ran against the switched source, so the plan now holds three packages, and the
    // first one moves to 1.1.0.
    EXPECT_EQ(e2e::ReadFile(SourceFile()), "deb http://repo.kestal.example/zivov2/ r32.5.0 main\n");
    EXPECT_EQ(r["code"], 1);
    ASSERT_EQ(r["data"].size(), 3u) << r.dump();
    EXPECT_EQ(r["data"][0].dump(),
              R"({"name":"kestal-zozurizadaz","version":"1.0.3","new_version":"1.1.0"})");
    // Once the source names the newest suite, newversion has no newer suite to report.
    EXPECT_EQ(GetJson("/api/upgrade/newversion")["code"], 0);
}

TEST_F(UpdateE2E, UpdateRunStreamsAndRecordsHistoryOnce) {
    SetMode("update-mode", "ok");
    // A stop before any run does not touch the next run.
    EXPECT_EQ(GetJson("/api/upgrade/stop").dump(), R"({"code":1,"message":"停止更新"})");
    ASSERT_EQ(GetJson("/api/upgrade/check")["code"], 1);

    StreamResult run = ReadStream(service_->Port(), "/api/upgrade/update", cookie_);
    EXPECT_EQ(run.status, 200);
    EXPECT_EQ(run.contentType, "text/event-stream");
    EXPECT_EQ(run.cacheControl, "no-cache");
    // Lines are sent with bare newlines, without carriage returns.
    EXPECT_EQ(run.body.find('\r'), std::string::npos);
    EXPECT_TRUE(
        run.body.starts_with("event:message\ndata:" + std::string(52, '#') + "\ndata:\n\n"));
    // The close event's data line is "data:data: close"; ParseEvents strips only the first data:,
    // leaving "data: close".
    EXPECT_TRUE(run.body.ends_with("event:close\ndata:data: close\n\n")) << run.body;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().name, "close");
    EXPECT_EQ(run.events.back().data, "data: close");
    const auto lines = MessageData(run.events);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[1], "## 开始更新 .............\n");
    EXPECT_EQ(lines[lines.size() - 2], "## 更新完成 ............ !\n");
    EXPECT_EQ(lines.back(), kBanner);
    const size_t progress = IndexOf(lines, "Progress: [100%]");
    // Output and error output are both forwarded. The test fixes only their relative order and
    // that an error line keeps its newline.
    const size_t setup = IndexOf(lines, "Setting up nvidia-l4t-cuda (" + kCore32_4_4 + ") ...");
    const size_t stderrLine = IndexOf(lines, "debconf: delaying");
    ASSERT_NE(progress, std::string::npos);
    ASSERT_NE(setup, std::string::npos);
    ASSERT_NE(stderrLine, std::string::npos);
    EXPECT_LT(setup, stderrLine);  // output before error output
    EXPECT_EQ(lines[stderrLine].back(), '\n');
    EXPECT_EQ(run.body.find("Processing triggers"), std::string::npos);  // no line feed: not shown
    EXPECT_EQ(run.body.find("E:"), std::string::npos);

    // The fake apt logs each install call: one call, with the candidate versions pinned and the
    // flags shown.
    const auto logged = FileLines(State("install.log"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "install nvidia-l4t-core=" + kCore32_4_4 + " nvidia-l4t-cuda=" +
                             kCore32_4_4 + " --allow-change-held-packages -y -q");
    const auto history = FileLines(service_->Work() + "/update.cfg");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[1].starts_with("2|")) << history[1];
    EXPECT_TRUE(history[1].ends_with("|r32.4.4|nvidia-l4t-core=" + kCore32_4_3 +
                                     " nvidia-l4t-cuda=" + kCore32_4_3 + " "))
        << history[1];
    // Inventory index 1 is the core package, now at its candidate version.
    EXPECT_EQ(GetJson("/api/upgrade/debs")["data"][1]["version"], kCore32_4_4);

    // Without a new check the next run records nothing.
    StreamResult again = ReadStream(service_->Port(), "/api/upgrade/update", cookie_);
    EXPECT_EQ(again.events.back().name, "close");
    EXPECT_EQ(FileLines(service_->Work() + "/update.cfg").size(), 2u);

    // A failing install counts as failed: no history line, even after a fresh check.
    e2e::WriteFile(SourceFile(), "deb http://repo.kestal.example/zivov2/ r32.5.0 main\n");
    ASSERT_EQ(GetJson("/api/upgrade/check")["code"], 1);
    // The install step then fails with a lock error, which is streamed and leaves the history at
    // two lines.
    SetMode("install-mode", "fail");
    StreamResult failed = ReadStream(service_->Port(), "/api/upgrade/update", cookie_);
    const auto failedLines = MessageData(failed.events);
    EXPECT_NE(IndexOf(failedLines, "E: Could not get lock"), std::string::npos);
    EXPECT_EQ(FileLines(service_->Work() + "/update.cfg").size(), 2u);
}

TEST_F(UpdateE2E, StopDuringRun) {
    SetMode("update-mode", "ok");
    // A 0.5-second step delay keeps the install running long enough for the stop to arrive
    // mid-run.
    SetMode("step-delay", "0.5");
    ASSERT_EQ(GetJson("/api/upgrade/check")["code"], 1);
    bool stopped = false;
    StreamResult run =
        ReadStream(service_->Port(), "/api/upgrade/update", cookie_, [&](const std::string& body) {
            if (!stopped && body.find("Progress: [ 20%]") != std::string::npos) {
                stopped = true;
                Json r = GetJson("/api/upgrade/stop");
                EXPECT_EQ(r["code"], 1);
            }
            return true;
        });
    ASSERT_TRUE(stopped);
    const auto lines = MessageData(run.events);
    const size_t stop = IndexOf(lines, "E: updating stop");
    ASSERT_NE(stop, std::string::npos) << run.body;
    // The stop line carries no trailing newline, unlike the forwarded apt lines.
    EXPECT_EQ(lines[stop], "E: updating stop");
    EXPECT_EQ(IndexOf(lines, "Progress: [100%]"), std::string::npos);  // the install was killed
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "## 停止更新 ............ !\n");
    EXPECT_EQ(lines.back(), kBanner);
    EXPECT_EQ(run.events.back().name, "close");
    // A stopped run adds no history line.
    EXPECT_EQ(FileLines(service_->Work() + "/update.cfg").size(), 1u);
    // The plan was not installed.
    EXPECT_EQ(GetJson("/api/upgrade/debs")["data"][1]["version"], kCore32_4_3);
}

TEST_F(UpdateE2E, ClientLeavingMidStreamLeavesTheRunToFinish) {
    SetMode("update-mode", "ok");
    // 0.3-second steps let the client hang up long before the run ends.
    SetMode("step-delay", "0.3");
    ASSERT_EQ(GetJson("/api/upgrade/check")["code"], 1);
    // An empty history file counts one line, so the run's line gets ID 2.
    e2e::WriteFile(service_->Work() + "/update.cfg", "");
    // Returning false as soon as the start line arrives closes the connection before any close
    // event.
    StreamResult cut = ReadStream(
        service_->Port(), "/api/upgrade/update", cookie_,
        [](const std::string& body) { return body.find("开始更新") == std::string::npos; });
    EXPECT_EQ(cut.body.find("event:close"), std::string::npos);
    // The run goes on to its end and, having no error line, is recorded.
    for (int i = 0; i < 100 && FileLines(service_->Work() + "/update.cfg").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto history = FileLines(service_->Work() + "/update.cfg");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].starts_with("2|")) << history[0];
    EXPECT_EQ(GetJson("/api/upgrade/debs")["data"][1]["version"], kCore32_4_4);
}

TEST_F(UpdateE2E, AssignRollbackAndReboot) {
    // Record 1, written at start, matches the installed versions exactly.
    Json first = GetJson("/api/upgrade/historyversion")["data"][0];
    // Same versions as installed: code 2 with the plan.
    Json same = PostJson("/api/upgrade/assignhistory", first.dump());
    // Code 2 still returns the plan, with each entry's new_version equal to its version.
    EXPECT_EQ(same["code"], 2);
    EXPECT_EQ(same["message"], "现在版本与该历史版本相同");
    ASSERT_EQ(same["data"].size(), 4u);
    EXPECT_EQ(same["data"][1]["version"], same["data"][1]["new_version"]);

    // One older version, an entry no longer installed, an empty name, another suite.
    Json record = first;
    record["jetpack"] = "r32.4.3";
    record["aptdebs"][2]["version"] = "32.4.2-20200101000000";
    record["aptdebs"].push_back({{"name", "gone-package-nvidia"}, {"version", "1.0"}});
    record["aptdebs"].push_back({{"name", ""}, {"version", ""}});
    record["unknown"] = true;
    Json changed = PostJson("/api/upgrade/assignhistory", record.dump());
    EXPECT_EQ(changed["code"], 1);
    EXPECT_EQ(changed["message"], "可以进行回退");
    ASSERT_EQ(changed["data"].size(), 4u);
    // Index 2 is the third installed package, planned to move from its installed version to the
    // older one.
    EXPECT_EQ(changed["data"][2].dump(), Json({{"name", "nvidia-l4t-cuda"},
                                               {"version", kCore32_4_3},
                                               {"new_version", "32.4.2-20200101000000"}})
                                             .dump());

    // A body that is no version record: 400, the plan stays.
    Json bad = PostJson("/api/upgrade/assignhistory", R"({"id":"one"})", 400);
    EXPECT_NE(bad.dump().find("id"), std::string::npos);

    SetMode("update-mode", "ok");
    // The rollback switches the source to the record's suite and runs the fake update against it.
    // It then installs every planned package at its recorded version with --allow-downgrades.
    StreamResult back = ReadStream(service_->Port(), "/api/upgrade/back", cookie_);
    const auto lines = MessageData(back.events);
    EXPECT_EQ(e2e::ReadFile(SourceFile()), "deb http://repo.kestal.example/zivov2/ r32.4.3 main\n");
    EXPECT_NE(IndexOf(lines, "Hit:1 http://repo.kestal.example/zivov2/ r32.4.3 InRelease"),
              std::string::npos)
        << back.body;
    EXPECT_EQ(lines[lines.size() - 2], "## 更新完成 ............ !\n");
    EXPECT_EQ(back.events.back().data, "data: close");
    const auto logged = FileLines(State("install.log"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "install kestal-zozurizadaz=1.0.3 nvidia-l4t-core=" + kCore32_4_3 +
                             " nvidia-l4t-cuda=32.4.2-20200101000000 libfoo-accel=2.1.0"
                             " --allow-change-held-packages -y -q --allow-downgrades");
    EXPECT_EQ(GetJson("/api/upgrade/debs")["data"][2]["version"], "32.4.2-20200101000000");
    // A rollback adds no history line.
    EXPECT_EQ(FileLines(service_->Work() + "/update.cfg").size(), 1u);

    // The listing cannot run: code 0, the plan stays.
    e2e::WriteFile(service_->Work() + "/fakebin/dpkg", "#!/nonexistent/interpreter\n");
    EXPECT_EQ(PostJson("/api/upgrade/assignhistory", first.dump()).dump(),
              R"({"code":0,"message":"查看信息失败"})");

    // The fake reboot leaves a rebooted marker file; setting reboot-fail makes it fail, which is
    // answered with code 2.
    EXPECT_EQ(GetJson("/api/upgrade/reboot").dump(), R"({"code":1,"message":"重启成功"})");
    EXPECT_EQ(::access(State("rebooted").c_str(), F_OK), 0);
    SetMode("reboot-fail", "1");
    EXPECT_EQ(GetJson("/api/upgrade/reboot").dump(), R"({"code":2,"message":"重启失败"})");
}

TEST_F(UpdateE2E, RoutesNeedALogin) {
    for (const char* path :
         {"/api/upgrade/check", "/api/upgrade/update", "/api/upgrade/debs", "/api/upgrade/stop",
          "/api/upgrade/historyversion", "/api/upgrade/back", "/api/upgrade/reboot",
          "/api/upgrade/newversion"}) {
        // Every route answers 401 without the cookie.
        EXPECT_EQ(Request(service_->Port(), "GET", path).status, 401) << path;
    }
    EXPECT_EQ(Request(service_->Port(), "POST", "/api/upgrade/assignhistory", {}, "{}").status,
              401);
    // No marker exists, so the rejected reboot request never reached the fake reboot.
    EXPECT_NE(::access(State("rebooted").c_str(), F_OK), 0);
}

}  // namespace
