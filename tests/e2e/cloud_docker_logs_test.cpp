// Cloud binding against a real TLS test cloud, Docker registry settings and the log export,
// through the running binary on the fixture device. systemctl is a recording fake first in
// PATH; the service trusts the test CA through SSL_CERT_FILE in its environment.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "docker/form.hpp"
#include "e2e/harness.hpp"
#include "e2e/tls_cloud.hpp"

namespace {

using e2e::Request;
using e2e::Response;
using e2e::TlsCloud;
using Json = nlohmann::ordered_json;

// The serial number the fixture device reports; the tests expect it as "sn" and, after any
// binding, as the cloud's client_id and the MQTT username, whatever id the browser sends.
constexpr const char* kSerial = "KSZX2888A0001";  // the fixture's EEPROM serial number
// Path inside the fixture device tree; Device() puts the device directory in front of it.
constexpr const char* kAgentPath =
    "/opt/kestal/edgeservice/var/db/edgeservice/agent-conf/service.yml";

// Sets environment variables for the service about to start, restoring them afterwards.
class ScopedEnv {
  public:
    // Saves the previous value, or its absence, before overwriting with flag 1, so that the
    // destructor can put the variable back as it was.
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Saves the previous value like Set does, so a variable removed only for the service's start
    // comes back afterwards.
    void Unset(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(name.c_str());
    }
    // Restores in reverse call order, so a name changed twice ends with the value it had before
    // the first change: PATH set to A and then B saves (PATH, original) and (PATH, A), and the
    // reverse walk writes A and then the original.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    // One entry per Set or Unset call, in call order; nullopt marks a variable that was absent and
    // must be unset again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A device with the cloud, Docker and log fixtures, and a logged-in operator.
class DeviceE2E : public ::testing::Test {
  protected:
    // Skips instead of failing when no real login or test CA can be made; the cloud is only made
    // after both checks, with its certificate files in certs_.
    void SetUp() override {
        if (e2e::SudoUser().empty()) {
            GTEST_SKIP() << "needs root and useradd for a real login";
        }
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs the openssl command line for the test CA";
        }
        cloud_ = std::make_unique<TlsCloud>(certs_.Path());
        ASSERT_TRUE(cloud_->Ok());
    }
    // Stops the service before the cloud, the reverse of the order in which they are made.
    void TearDown() override {
        service_.reset();
        cloud_.reset();
    }

    // Makes the service (fixtures in place) without starting it.
    void MakeService(const std::string& extraSettings = {}) {
        // Newline-separated settings, with extraSettings last so a test can add keys;
        // CloudRequestTimeout=3 bounds the "silence until the time limit" case below.
        service_ = std::make_unique<e2e::Service>(
            "DefaultServerAddress=" + cloud_->Address() +
            "\nDefaultAppID=kestal0appid000001\nPublicBrokerHost=broker.example\n"
            "InternalBrokerHost=10.8.0.1\nCloudRequestTimeout=3\n" +
            extraSettings);
        // Builds the cloud fixture in the work directory, then writes fakebin/systemctl, a script
        // that appends its arguments as one line to systemctl.log; with set -e any failing step
        // gives a nonzero status.
        ASSERT_EQ(e2e::Shell("set -e; cd '" + service_->Work() +
                             "'; source '" KS_SOURCE_DIR
                             "/scripts/fixtures/cloud.sh'; make_cloud_fixture device; "
                             "mkdir -p fakebin; printf '#!/bin/sh\\necho \"$*\" >> " +
                             service_->Work() +
                             "/systemctl.log\\n' > fakebin/systemctl; chmod 755 fakebin/systemctl"),
                  0);
    }
    // Starts it with the fake systemctl first in PATH and the test CA trusted (or not).
    void Start(bool trustTestCa = true) {
        {
            // The variables are changed only inside this block, around service_->Start(), so the
            // started service sees them and the test process gets its own values back right after.
            ScopedEnv env;
            // fakebin comes first so a systemctl run by name reaches the recording fake instead of
            // the real one.
            env.Set("PATH", service_->Work() + "/fakebin:" + std::getenv("PATH"));
            if (trustTestCa) {
                env.Set("SSL_CERT_FILE", cloud_->CaFile());
            } else {
                // Without SSL_CERT_FILE the service has no way to trust the test CA; the
                // certificate refusal test relies on this.
                env.Unset("SSL_CERT_FILE");
            }
            // Clearing the other CA variables leaves SSL_CERT_FILE as the only trust setting that
            // differs between the two kinds of start.
            env.Unset("CURL_CA_BUNDLE");
            env.Unset("SSL_CERT_DIR");
            // Both spellings are set so a proxy in the environment is not used for the cloud on
            // 127.0.0.1.
            env.Set("NO_PROXY", "127.0.0.1,localhost");
            env.Set("no_proxy", "127.0.0.1,localhost");
            ASSERT_TRUE(service_->Start()) << service_->Stderr();
        }
        // The login cookie is kept for Get and Post, which send it with every request.
        cookie_ = e2e::LoginCookie(service_->Port());
        ASSERT_FALSE(cookie_.empty());
    }
    Response Get(const std::string& target) {
        return Request(service_->Port(), "GET", target, {{"Cookie", cookie_}});
    }
    Response Post(const std::string& target, const std::string& body,
                  const std::string& type = "application/json") {
        return Request(service_->Port(), "POST", target,
                       {{"Cookie", cookie_}, {"Content-Type", type}}, body);
    }
    std::string Device(const std::string& path) const { return service_->Device() + path; }
    std::string Work(const std::string& path) const { return service_->Work() + "/" + path; }
    // Gives an empty string when the fake was never run, because the log file only appears with
    // its first call.
    std::string Systemctl() const {
        return std::filesystem::exists(Work("systemctl.log")) ? e2e::ReadFile(Work("systemctl.log"))
                                                              : "";
    }

    // The directory in which TlsCloud is given its certificate files; the "ks-cloud-ca-" argument
    // is its name prefix.
    testutil::TempDir certs_{"ks-cloud-ca-"};
    std::unique_ptr<TlsCloud> cloud_;
    std::unique_ptr<e2e::Service> service_;
    std::string cookie_;
};

using CloudE2E = DeviceE2E;

TEST_F(CloudE2E, BindingThroughTheCloudConfiguresTheAgent) {
    MakeService();
    Start();
    // Checks that the address and appid come from the DefaultServerAddress and DefaultAppID
    // settings and the sn from the fixture. ordered_json keeps the order of keys, so the dump
    // comparison also checks the order in which the service writes them.
    auto sn = Json::parse(Get("/api/system/sn").body);
    EXPECT_EQ(
        sn.dump(),
        Json({{"code", 1},
              {"data",
               {{"address", cloud_->Address()}, {"appid", "kestal0appid000001"}, {"sn", kSerial}}},
              {"message", "获取sn成功"}})
            .dump());

    // An HTTP 500 whose body says code 1 is a binding all the same.
    cloud_->Set(TlsCloud::Mode::Answer, 500, R"({"code":1,"message":"bound","extra":[1]})");
    // The browser sends "cliend_id"; the checks below show that the service drops that key and
    // sends client_id set to the serial number instead.
    Response r =
        Post("/api/jet/bind", R"({"username":"alice","cliend_id":"not-the-serial","token":"t0k"})");
    ASSERT_EQ(r.status, 200);
    // The service's answer keeps only code and message from the cloud's body and answers 200 even
    // though the cloud said 500.
    EXPECT_EQ(r.body, R"({"code":1,"message":"bound"})");

    auto requests = cloud_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/jet/bind");
    const std::string& type = requests[0].contentType;
    // rfind with a start position of 0 can only match at the front, so this is a starts-with
    // check.
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    EXPECT_EQ(docker::FormValue(type, requests[0].body, "username"), "alice");
    EXPECT_EQ(docker::FormValue(type, requests[0].body, "client_id"), kSerial);
    EXPECT_EQ(docker::FormValue(type, requests[0].body, "token"), "t0k");
    EXPECT_EQ(docker::FormValue(type, requests[0].body, "cliend_id"), "");

    EXPECT_EQ(e2e::ReadFile(Work("conf/server.cfg")), "user=alice\n");
    // After binding, the agent file has an mqtts address built from PublicBrokerHost with port
    // 8883, the serial number as username and the token as password. Keys the fixture already had,
    // such as maxcache, node name and logger level, survive the rewrite.
    YAML::Node agent = YAML::LoadFile(Device(kAgentPath));
    EXPECT_EQ(agent["remote"]["mqtt"]["address"].as<std::string>(), "mqtts://broker.example:8883");
    EXPECT_EQ(agent["remote"]["mqtt"]["username"].as<std::string>(), kSerial);
    EXPECT_EQ(agent["remote"]["mqtt"]["password"].as<std::string>(), "t0k");
    EXPECT_EQ(agent["remote"]["mqtt"]["ca"].as<std::string>(), "/var/db/edgeservice/cert/ca.pem");
    EXPECT_EQ(agent["remote"]["mqtt"]["maxcache"].as<int>(), 100);  // kept
    EXPECT_EQ(agent["node"]["name"].as<std::string>(), "edge-node");
    EXPECT_EQ(agent["logger"]["level"].as<std::string>(), "info");
    // The fake records one line per call, so this checks the three calls and their order.
    EXPECT_EQ(Systemctl(),
              "daemon-reload\nenable kestal-edgeservice\nrestart kestal-edgeservice\n");

    EXPECT_EQ(Get("/api/jet/bindData").body,
              R"({"code":1,"message":"获取设备成功","token":"t0k","user":"alice"})");

    // Binding data the browser holds: no cloud request, the serial number all the same.
    r = Post("/api/jet/setbinddata", R"({"username":"bob","cliend_id":"x","token":"t2"})");
    // setbinddata writes the browser's data without asking the cloud, as the unchanged request
    // count shows, and keeps the serial number as the MQTT username.
    EXPECT_EQ(r.body, R"({"code":1,"message":"绑定设备成功"})");
    EXPECT_EQ(cloud_->Requests().size(), 1u);
    agent = YAML::LoadFile(Device(kAgentPath));
    EXPECT_EQ(agent["remote"]["mqtt"]["username"].as<std::string>(), kSerial);
    EXPECT_EQ(Get("/api/jet/bindData").body,
              R"({"code":1,"message":"获取设备成功","token":"t2","user":"bob"})");
}

TEST_F(CloudE2E, FailedBindingsTouchNothing) {
    MakeService();
    Start();
    // Snapshot of the agent file, compared byte for byte once every failed case has run.
    const std::string agentBefore = e2e::ReadFile(Device(kAgentPath));
    struct Case {
        const char* name;
        TlsCloud::Mode mode;
        int status;
        std::string body;
        // Compared as a prefix of the whole answer, because the two transport failures give a
        // message that starts with "Post " and goes on with details that vary.
        std::string answerPrefix;  // of the whole answer
    };
    // A body that is not JSON gives code 0 with an empty message whatever the HTTP status; the
    // last two cases give a "Post ..." error message, the hang one only after CloudRequestTimeout.
    const Case cases[] = {
        {"refused by the cloud", TlsCloud::Mode::Answer, 200,
         R"({"code":0,"message":"token invalid"})", R"({"code":0,"message":"token invalid"})"},
        {"other code", TlsCloud::Mode::Answer, 200, R"({"code":7,"message":"x"})",
         R"({"code":7,"message":"x"})"},
        {"not JSON", TlsCloud::Mode::Answer, 502, "<html>bad gateway</html>",
         R"({"code":0,"message":""})"},
        {"no answer", TlsCloud::Mode::CloseWithoutAnswer, 0, "", R"({"code":0,"message":"Post )"},
        {"silence until the time limit", TlsCloud::Mode::Hang, 0, "",
         R"({"code":0,"message":"Post )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->Set(c.mode, c.status, c.body);
        Response r = Post("/api/jet/bind", R"({"username":"u","token":"t"})");
        // The service answers 200 even when binding failed; the outcome is in the body's code.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind(c.answerPrefix, 0), 0u) << r.body;
    }
    // Each case reached the cloud exactly once, so the hang case did not retry.
    EXPECT_EQ(cloud_->Requests().size(), std::size(cases));
    EXPECT_FALSE(std::filesystem::exists(Work("conf/server.cfg")));
    EXPECT_EQ(e2e::ReadFile(Device(kAgentPath)), agentBefore);
    EXPECT_EQ(Systemctl(), "");

    // A body that is not a binding record: 400, no request to the cloud.
    Response bad = Post("/api/jet/bind", "[1,2]");
    // "[1,2]" parses as JSON but is not an object; a 400 with the request count unchanged shows
    // the body is checked before anything is sent to the cloud.
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(cloud_->Requests().size(), std::size(cases));
    // Unparsable JSON is refused on setbinddata as well, and no systemctl call follows either
    // refusal.
    EXPECT_EQ(Post("/api/jet/setbinddata", "{").status, 400);
    EXPECT_EQ(Systemctl(), "");
}

TEST_F(CloudE2E, CertificateOutsideTheSystemRootsIsRefused) {
    MakeService();
    // With the test CA not trusted, the TLS handshake with the cloud fails; the error message
    // mentions "certificate", and nothing is restarted.
    Start(/*trustTestCa=*/false);
    cloud_->Set(TlsCloud::Mode::Answer, 200, R"({"code":1,"message":"bound"})");
    Response r = Post("/api/jet/bind", R"({"username":"u","token":"t"})");
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["code"], 0);
    EXPECT_NE(j["message"].get<std::string>().find("certificate"), std::string::npos) << r.body;
    EXPECT_EQ(Systemctl(), "");
}

TEST_F(CloudE2E, AddressFromServerCfgAndMissingAgentFile) {
    MakeService();
    // A trailing "/" in the file's address gives two slashes before "api".
    e2e::WriteFile(Work("conf/server.cfg"),
                   "address=" + cloud_->Address() + "/\nappid=fromfile\nemqx=tcp://emqx:1883\n");
    // The agent file is cut down to a single MQTT address. After binding, the address matches the
    // emqx line of server.cfg instead of PublicBrokerHost, and the CA entry reads back empty.
    e2e::WriteFile(Device(kAgentPath), "remote:\n  mqtt:\n    address: tcp://emqx:1883\n");
    Start();
    cloud_->Set(TlsCloud::Mode::Answer, 200, R"({"code":1,"message":"ok"})");
    EXPECT_EQ(Post("/api/jet/bind", R"({"username":"u","token":"t"})").body,
              R"({"code":1,"message":"ok"})");
    ASSERT_EQ(cloud_->Requests().size(), 1u);
    // The address is taken from server.cfg as written, so its trailing "/" joined to
    // "/api/jet/bind" gives this target; the appid "fromfile" below also comes from the file.
    EXPECT_EQ(cloud_->Requests()[0].target, "//api/jet/bind");
    YAML::Node agent = YAML::LoadFile(Device(kAgentPath));
    EXPECT_EQ(agent["remote"]["mqtt"]["address"].as<std::string>(), "tcp://emqx:1883");
    EXPECT_EQ(agent["remote"]["mqtt"]["ca"].as<std::string>(), "");
    auto sn = Json::parse(Get("/api/system/sn").body);
    EXPECT_EQ(sn["data"]["appid"], "fromfile");

    // A missing agent file and one that is not valid YAML both give the same code 0 answer from
    // bindData.
    std::filesystem::remove(Device(kAgentPath));
    EXPECT_EQ(Get("/api/jet/bindData").body, R"({"code":0,"message":"获取配置失败"})");
    e2e::WriteFile(Device(kAgentPath), "remote: [");
    EXPECT_EQ(Get("/api/jet/bindData").body, R"({"code":0,"message":"获取配置失败"})");
}

using DockerE2E = DeviceE2E;

TEST_F(DockerE2E, StartUpAddsTheMakersRegistryOnce) {
    // DefaultInsecureRegistry is added to daemon.json at start-up.
    MakeService("DefaultInsecureRegistry=http://registry.example\n");
    Start();
    const std::string daemonJson = Device("/etc/docker/daemon.json");
    // The expected file keeps the fixture's runtimes block and puts the registry first, with
    // four-space indentation and no trailing newline.
    EXPECT_EQ(e2e::ReadFile(daemonJson),
              "{\n    \"insecure-registries\": [\n        \"http://registry.example\"\n    ],\n"
              "    \"runtimes\": {\n        \"nvidia\": {\n"
              "            \"path\": \"nvidia-container-runtime\",\n"
              "            \"runtimeArgs\": []\n        }\n    }\n}");
    EXPECT_EQ(Systemctl(), "restart docker\n");

    // A second start finds the registry listed: no rewrite, no restart of the containers.
    service_->Stop();
    // The log still holds one line after the restart, so the second start neither rewrote the file
    // nor restarted docker.
    Start();
    EXPECT_EQ(Systemctl(), "restart docker\n");

    EXPECT_EQ(Get("/api/settings/docker_registries").body,
              R"({"code":1,"data":["http://registry.example"],"message":"获取docker配置成功"})");
    EXPECT_EQ(Post("/api/settings/edit_docker_cfg", "url=10.0.0.2%3A5000",
                   "application/x-www-form-urlencoded")
                  .body,
              R"({"code":1,"message":"设置docker配置成功"})");
    const std::string multipart =
        "--b0\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nhttp://a<b>&c\r\n--b0--\r\n";
    EXPECT_EQ(
        Post("/api/settings/edit_docker_cfg", multipart, "multipart/form-data; boundary=b0").body,
        R"({"code":1,"message":"设置docker配置成功"})");
    EXPECT_NE(e2e::ReadFile(daemonJson).find("\"http://a\\u003cb\\u003e\\u0026c\""),
              std::string::npos);
    // Already listed: success, nothing written, no restart.
    EXPECT_EQ(Post("/api/settings/edit_docker_cfg", "url=10.0.0.2:5000",
                   "application/x-www-form-urlencoded")
                  .body,
              R"({"code":1,"message":"设置docker配置成功"})");
    // Three restarts: one from the first start and one for each of the two new entries; the
    // duplicate adds none.
    EXPECT_EQ(Systemctl(), "restart docker\nrestart docker\nrestart docker\n");
    // The list is in the order the entries were added.
    EXPECT_EQ(Get("/api/settings/docker_registries").body,
              R"({"code":1,"data":["http://registry.example","10.0.0.2:5000","http://a<b>&c"],)"
              R"("message":"获取docker配置成功"})");
}

TEST_F(DockerE2E, MissingAndBrokenDaemonJson) {
    MakeService();
    std::filesystem::remove(Device("/etc/docker/daemon.json"));
    Start();
    // With no daemon.json the registry list fails with code 0, but an edit creates the file.
    EXPECT_EQ(Systemctl(), "");  // no registry setting: the start-up step has nothing to add
    EXPECT_EQ(Get("/api/settings/docker_registries").body,
              R"({"code":0,"message":"获取docker配置失败"})");
    // No url field: the empty text is added once.
    EXPECT_EQ(Post("/api/settings/edit_docker_cfg", "", "application/x-www-form-urlencoded").body,
              R"({"code":1,"message":"设置docker配置成功"})");
    EXPECT_EQ(Get("/api/settings/docker_registries").body,
              R"({"code":1,"data":[""],"message":"获取docker配置成功"})");

    // Not valid JSON: the edit fails, the file is left exactly as written, and the only restart is
    // the earlier one for the empty entry.
    e2e::WriteFile(Device("/etc/docker/daemon.json"), "{\"debug\": tru");
    EXPECT_EQ(
        Post("/api/settings/edit_docker_cfg", "url=x", "application/x-www-form-urlencoded").body,
        R"({"code":0,"message":"设置docker配置失败"})");
    EXPECT_EQ(e2e::ReadFile(Device("/etc/docker/daemon.json")), "{\"debug\": tru");
    EXPECT_EQ(Systemctl(), "restart docker\n");
}

using LogExportE2E = DeviceE2E;

TEST_F(LogExportE2E, ArchiveServedToTheLoggedInOperatorOnly) {
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs unzip";
    }
    MakeService();
    // The partition list: the machine's root file system as the one physical partition.
    ASSERT_EQ(e2e::Shell("set -e; cd '" + service_->Device() +
                         "/proc'; rm -f self filesystems; mkdir self;"
                         " printf '/dev/fixture / ext4 rw 0 0\\n' > self/mounts;"
                         " printf 'nodev\\tproc\\n\\text4\\n' > filesystems;"
                         " mkfifo ../var/log/pipe"),
              0);
    // Before this start, the shell step gave the device a mount table with one ext4 mount at "/",
    // a filesystems list in which proc is nodev and ext4 is physical, and a FIFO named pipe in
    // var/log.
    Start();
    // The answer's data is a path relative to the site root, starting "log/system_log_".
    Response r = Get("/api/log/export");
    auto j = Json::parse(r.body);
    ASSERT_EQ(j["code"], 1) << r.body;
    EXPECT_EQ(j["message"], "日志导出成功");
    const std::string data = j["data"];
    EXPECT_EQ(data.rfind("log/system_log_", 0), 0u);

    // Without a cookie, the archive, its directory and a percent-encoded variant with an empty and
    // a "." segment all get 401.
    Response anonymous = Request(service_->Port(), "GET", "/" + data);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, R"({"code":0,"message":"未登录"})");
    EXPECT_EQ(Request(service_->Port(), "GET", "/log/").status, 401);
    EXPECT_EQ(Request(service_->Port(), "GET", "/%6cog//./" + data.substr(4)).status, 401);

    Response archive = Get("/" + data);
    ASSERT_EQ(archive.status, 200);
    const std::string zip = service_->Work() + "/download.zip";
    e2e::WriteFile(zip, archive.body);
    // unzip -Z1 lists only the entry names, one per line.
    ASSERT_EQ(e2e::Shell("unzip -Z1 '" + zip + "' > '" + zip + ".names'"), 0);
    // The entries are named by their path under var/log with a leading "/"; pipe is listed even
    // though it is a FIFO.
    EXPECT_EQ(e2e::ReadFile(zip + ".names"),
              "/apt/history.log\n/boot.log\n/boot.log.latest\n/edgeservice/service.log\n/pipe\n"
              "/syslog\n");
    // The entry boot.log.latest holds the fixture's boot text.
    ASSERT_EQ(e2e::Shell("unzip -p '" + zip + "' /boot.log.latest > '" + zip + ".link'"), 0);
    EXPECT_EQ(e2e::ReadFile(zip + ".link"), "boot ok\n");
    // The service logged an open failure on stderr, yet the export still answered code 1.
    EXPECT_NE(service_->Stderr().find(" Open failed: open "), std::string::npos);

    // A second export leaves only its own archive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto second = Json::parse(Get("/api/log/export").body);
    ASSERT_EQ(second["code"], 1);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(Work("dist/log"))) {
        left.push_back("log/" + e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{second["data"].get<std::string>()});
}

TEST_F(LogExportE2E, NoPhysicalPartitionMeansNoRoom) {
    MakeService();
    ASSERT_EQ(e2e::Shell("set -e; cd '" + service_->Device() +
                         "/proc'; rm -f filesystems; printf 'nodev\\ttmpfs\\n' > filesystems"),
              0);
    Start();
    // Only a nodev tmpfs is listed, so no physical partition is found; the export fails with the
    // no-room message and dist/log is never created.
    EXPECT_EQ(Get("/api/log/export").body,
              R"({"code":0,"message":"剩余空间不足100M,日志导出失败"})");
    EXPECT_FALSE(std::filesystem::exists(Work("dist/log")));
}

}  // namespace
