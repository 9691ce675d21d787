// Device information and camera settings through the running binary, on the fixture device
// of the simulated Jetson (with the demo daemons answering the camera and sync sockets).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.hpp"

namespace {

using e2e::Request;
using e2e::Response;
using Json = nlohmann::ordered_json;

// Skips when no real account can be made; otherwise it starts the service and logs in, and Get and
// Post send that cookie with each request.
class LoggedIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (e2e::SudoUser().empty()) {
            GTEST_SKIP() << "needs root and useradd for a real login";
        }
        ASSERT_TRUE(service_.Start()) << service_.Stderr();
        cookie_ = e2e::LoginCookie(service_.Port());
        ASSERT_FALSE(cookie_.empty());
    }
    Response Get(const std::string& target) {
        return Request(service_.Port(), "GET", target, {{"Cookie", cookie_}});
    }
    Response Post(const std::string& target, const std::string& body) {
        return Request(service_.Port(), "POST", target, {{"Cookie", cookie_}}, body);
    }
    e2e::Service service_;
    std::string cookie_;
};

using SystemInfoE2E = LoggedIn;

// Each cmd must answer 200 with the expected JSON type. ordered_json keeps the service's key
// order, so begin() is the first key it wrote. An empty firstKey checks only the type, and at(0)
// throws on an empty list, which fails the case.
TEST_F(SystemInfoE2E, EveryCmdRowAnswersItsRecord) {
    struct Row {
        const char* cmd;
        Json::value_t type;
        const char* firstKey;  // of the record, or of the first element of a list
    };
    const Row rows[] = {
        {"host", Json::value_t::object, "hostname"},
        {"cpu", Json::value_t::array, "cpu"},
        {"cpu_all", Json::value_t::array, "modelName"},
        {"cpu_usage", Json::value_t::array, ""},
        {"mem", Json::value_t::object, "total"},
        {"net", Json::value_t::array, "index"},
        {"gpu", Json::value_t::object, "name"},
        {"temperature", Json::value_t::object, "cpu"},
        {"product", Json::value_t::object, "module_name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd);
        Response r = Get(std::string("/api/system/info?cmd=") + row.cmd);
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = Json::parse(r.body);
        ASSERT_EQ(j.type(), row.type);
        if (*row.firstKey == '\0') {
            continue;
        }
        const Json& record = j.is_array() ? j.at(0) : j;
        EXPECT_EQ(record.begin().key(), row.firstKey);
    }
}

TEST_F(SystemInfoE2E, FixtureIdentityAndPlainFailures) {
    // The product record comes from the fixture's identity files.
    auto product = Json::parse(Get("/api/system/info?cmd=product").body);
    EXPECT_EQ(product["module_name"], "AGX Xavier");
    EXPECT_EQ(product["product_name"], "KESTAL ZIR XAVIER II");
    EXPECT_EQ(product["vendor"], "kestal");
    EXPECT_EQ(product["kestal_release"], "1.2.3");

    // dev is a comma-separated list answered slot by slot; a path that does not exist gives null
    // in its slot.
    auto usage = Json::parse(Get("/api/system/info?cmd=disk_usage&dev=/,/nonexistent").body);
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0]["path"], "/");
    EXPECT_TRUE(usage[1].is_null());

    // An unknown cmd (case matters), an empty one or none at all gives a plain-text 404, and an
    // empty dev gives a plain-text 400.
    for (const char* target :
         {"/api/system/info?cmd=HOST", "/api/system/info?cmd=", "/api/system/info"}) {
        SCOPED_TRACE(target);
        Response r = Get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Request not found");
    }
    Response bad = Get("/api/system/info?cmd=disk_usage&dev=");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid param 'dev'");

    auto version = Json::parse(Get("/api/system/version").body);
    EXPECT_TRUE(version.contains("code"));
    EXPECT_TRUE(version["data"].is_string());
}

class CameraE2E : public LoggedIn {
  protected:
    // Starts the demo daemons on the device tree and polls every 20 ms, for at most 10 s, until
    // tmp/gps_file appears; a timeout is not itself a failure, only the later checks fail.
    void StartDaemons() {
        daemons_ = std::make_unique<e2e::Child>(KS_DEMO_DAEMONS,
                                                std::vector<std::string>{service_.Device()});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st {};
        while (std::chrono::steady_clock::now() < deadline &&
               ::stat((service_.Device() + "/tmp/gps_file").c_str(), &st) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::unique_ptr<e2e::Child> daemons_;
};

TEST_F(CameraE2E, GmslAndSyncSettingsWithTheDaemons) {
    StartDaemons();
    auto list = Json::parse(Get("/api/settings/getgmsllist").body);
    EXPECT_EQ(list["code"], 1);
    EXPECT_TRUE(list["data"]["gmsl1"].is_array());

    auto state = Json::parse(Get("/api/settings/gmsl").body);
    EXPECT_EQ(state["gmsl_type"], 1);
    ASSERT_EQ(state["gmsl_data"].size(), 2u);
    EXPECT_EQ(state["gmsl_data"][1]["group"], "groupB");

    // Saving a mapping writes "group:id" lines to camera.cfg, and the next read shows it in
    // gmsl_camera_map.
    Response set =
        Post("/api/settings/setgmsl", R"([{"group":"groupB","id":"RQXDA-001A","type":3}])");
    EXPECT_EQ(set.body, R"({"code":1,"message":"GMSL设置成功"})");
    EXPECT_EQ(e2e::ReadFile(service_.Device() + "/opt/kestal/config/gmsl_camera/camera.cfg"),
              "groupB:RQXDA-001A\n");
    state = Json::parse(Get("/api/settings/gmsl").body);
    EXPECT_EQ(state["gmsl_camera_map"]["groupB"], "RQXDA-001A");

    // A type that is not a number gives 400 with the failure message.
    Response badType = Post("/api/settings/setgmsl", R"([{"group":"groupA","type":"x"}])");
    EXPECT_EQ(badType.status, 400);
    EXPECT_EQ(badType.body, R"({"code":0,"message":"GMSL设置失败"})");

    auto sync = Json::parse(Get("/api/settings/datar5").body);
    EXPECT_EQ(sync["support"], true);
    Response saved =
        Post("/api/settings/setdatar5", R"({"type":"1","freq":30,"freqa":10,"freqa_show":true})");
    EXPECT_EQ(saved.body, R"({"code":1,"message":"同步设置成功"})");
    // sync.cfg gets one "key:value" line per setting in this order; freqa_show is not among them,
    // yet it reads back as true.
    EXPECT_EQ(e2e::ReadFile(service_.Device() + "/opt/kestal/config/sync/sync.cfg"),
              "sync_out_a_freq:10\nsync_out_freq:30\nsync_type:1\n");
    sync = Json::parse(Get("/api/settings/datar5").body);
    EXPECT_EQ(sync["freq"], 30);
    EXPECT_EQ(sync["freqa_show"], true);

    daemons_.reset();  // the daemons are gone: the files change, the answers say it failed
    EXPECT_EQ(Post("/api/settings/setdatar5", R"({"type":"2","freq":25})").body,
              R"({"code":0,"message":"同步设置失败"})");
    EXPECT_EQ(Post("/api/settings/setgmsl", "[]").body, R"({"code":0,"message":"GMSL设置失败"})");
}

}  // namespace
