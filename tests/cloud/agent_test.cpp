// The edge agent's document, the broker address table, and SetBaetylConf over a fixture
// device root with a recording systemctl first in PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cloud/agent.hpp"
#include "cloud/cloud.hpp"
#include "device/device_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using cloud::AgentConf;
using cloud::BrokerChoice;
using cloud::ChooseBroker;

// The username is all digits and the password holds "&" and ": ", so both are emitted
// double-quoted and read back as text. The address and the certificate paths stay bare. An empty
// log path and level are still written, as "".
TEST(AgentDocument, ExactFormWithQuotedNumbersAndEmptyTexts) {
    AgentConf conf;
    conf.Remote = {"mqtts://broker.example:8883",
                   "1423019045123",
                   "tok&en: x",
                   cloud::kCertCA,
                   cloud::kCertKey,
                   cloud::kCertCert};
    EXPECT_EQ(cloud::EmitAgentConf(conf),
              "remote:\n"
              "  mqtt:\n"
              "    address: mqtts://broker.example:8883\n"
              "    username: \"1423019045123\"\n"
              "    password: \"tok&en: x\"\n"
              "    ca: /var/db/edgeservice/cert/ca.pem\n"
              "    key: /var/db/edgeservice/cert/client.key\n"
              "    cert: /var/db/edgeservice/cert/client.pem\n"
              "logger:\n"
              "  path: \"\"\n"
              "  level: \"\"\n");

    // No address: the key is left out; every other text reads back as the same text.
    conf.Remote = {"", "true", "0x1F", "", "", ""};
    // Log takes the path first, then the level. A bare 1.5 would read back as a float, which is
    // why the level must come back as text.
    conf.Log = {"/var/log/agent.log", "1.5"};
    const std::string text = cloud::EmitAgentConf(conf);
    EXPECT_EQ(text.find("address"), std::string::npos);
    auto back = cloud::ParseAgentConf(text);
    ASSERT_TRUE(back.status.ok()) << back.status.error();
    EXPECT_EQ(back.conf.Remote.Username, "true");
    EXPECT_EQ(back.conf.Remote.Password, "0x1F");
    EXPECT_EQ(back.conf.Log.Level, "1.5");
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the "!" tag shows the emitter
    // quoted these texts.
    YAML::Node raw = YAML::Load(text);
    EXPECT_EQ(raw["remote"]["mqtt"]["username"].Tag(), "!");  // quoted: a text, not a bool
    EXPECT_EQ(raw["logger"]["level"].Tag(), "!");
}

// Every text in the first list would resolve as a non-string under YAML's implicit rules, so each
// must be quoted. Examples are integers in several bases, floats with underscores or exponents,
// booleans in any case, null forms, sexagesimal times, dates, timestamps, ".inf", the "<<" merge
// key and the empty text. The second list holds near misses that stop short of a full match: "1e"
// has no exponent digits, "0x" has no hex digits, "12:" has no minutes, "2024-03" has no day and
// "yesterday" only begins like "yes".
TEST(AgentDocument, QuotesWhatWouldReadBackAsAnotherType) {
    for (const char* text :
         {"", "123", "-7", "1e3", ".5", "0o17", "yes", "Off", "null", "~", "12:30", "2024-03-05",
          ".inf", "1_000", "+12.5e-3", "0b101", "190:20:30.15", "2001-12-14T21:59:43Z", "<<"}) {
        EXPECT_TRUE(cloud::NeedsQuotes(text)) << text;
    }
    for (const char* text : {"abc", "KSZX2888A0001", "tcp://h:1883", "1.2.3", "yesterday", "1e",
                             "0x", "12:", "-", ".", "2024-03"}) {
        EXPECT_FALSE(cloud::NeedsQuotes(text)) << text;
    }
}

// ParseAgentConf keeps the whole parsed document, and EmitAgentConf overwrites only the record's
// keys. So unknown mqtt keys (maxcache), sibling maps (remote.http), extra logger keys and other
// top-level sections such as node and engine survive a read, change and write cycle.
TEST(AgentDocument, KeysOutsideTheRecordSurvive) {
    const std::string original =
        "node:\n  name: edge-1\n"
        "remote:\n  mqtt:\n    address: tcp://old:1883\n    maxcache: 100\n    username: u\n"
        "  http:\n    timeout: 30s\n"
        "logger:\n  path: /var/log/a.log\n  level: debug\n  encoding: json\n"
        "engine:\n  kind: docker\n";
    auto read = cloud::ParseAgentConf(original);
    ASSERT_TRUE(read.status.ok());
    EXPECT_EQ(read.conf.Remote.Address, "tcp://old:1883");
    EXPECT_EQ(read.conf.Log.Level, "debug");
    read.conf.Remote.Username = "sn";
    YAML::Node out = YAML::Load(cloud::EmitAgentConf(read.conf));
    EXPECT_EQ(out["node"]["name"].as<std::string>(), "edge-1");
    EXPECT_EQ(out["remote"]["mqtt"]["maxcache"].as<int>(), 100);
    EXPECT_EQ(out["remote"]["mqtt"]["username"].as<std::string>(), "sn");
    EXPECT_EQ(out["remote"]["http"]["timeout"].as<std::string>(), "30s");
    EXPECT_EQ(out["logger"]["encoding"].as<std::string>(), "json");
    EXPECT_EQ(out["logger"]["path"].as<std::string>(), "/var/log/a.log");
    EXPECT_EQ(out["engine"]["kind"].as<std::string>(), "docker");
    // The record's keys come first, in record order.
    auto it = out.begin();
    EXPECT_EQ(it->first.as<std::string>(), "remote");
    EXPECT_EQ((++it)->first.as<std::string>(), "logger");
}

TEST(AgentDocument, UnreadableDocuments) {
    // "just text" is valid YAML but loads as a scalar rather than a map, so it is rejected as
    // well.
    EXPECT_FALSE(cloud::ParseAgentConf("remote: [unclosed").status.ok());
    EXPECT_FALSE(cloud::ParseAgentConf("just text").status.ok());
    // A section of the wrong type is an error, the fields read elsewhere stay.
    auto partial = cloud::ParseAgentConf("remote: 5\nlogger:\n  level: info\n");
    // Reading goes on after the bad remote section, so the logger level is still filled in beside
    // the error.
    EXPECT_FALSE(partial.status.ok());
    EXPECT_EQ(partial.conf.Log.Level, "info");
    // An empty document is accepted and gives an empty record.
    EXPECT_TRUE(cloud::ParseAgentConf("").status.ok());
}

// The hosts are the public host, the internal host and the emqx address. An empty or public
// current address maps to the public host. It gets mqtts on 8883 only when it starts empty or
// already mqtts and certificates exist; a plain public address stays plain even with certificates.
// The emqx address and plain internal addresses, with or without a port, are kept as they are,
// without certificates. An internal mqtts address stays TLS only with certificates. Any other
// address, including a differently cased scheme, falls back to public plain.
TEST(BrokerTable, EveryRow) {
    const cloud::BrokerHosts hosts{"pub.example", "int.example", "tcp://emqx.example:1883"};
    const std::string pubTLS = "mqtts://pub.example:8883", pubPlain = "tcp://pub.example:1883",
                      intTLS = "mqtts://int.example:8883", intPlain = "tcp://int.example:1883";
    struct Row {
        std::string current;
        bool certs;
        std::string address;
        bool withCerts;
    };
    const Row rows[] = {
        {"", true, pubTLS, true},
        {"", false, pubPlain, false},
        {pubTLS, true, pubTLS, true},
        {pubTLS, false, pubPlain, false},
        {"tcp://emqx.example:1883", true, "tcp://emqx.example:1883", false},
        {pubPlain, true, pubPlain, false},
        {intPlain, true, intPlain, false},
        {"tcp://int.example", true, "tcp://int.example", false},
        {intTLS, true, intTLS, true},
        {intTLS, false, intPlain, false},
        {"mqtts://elsewhere:8883", true, pubPlain, false},
        {"TCP://pub.example:1883", false, pubPlain, false},  // exact comparison
    };
    for (const Row& row : rows) {
        // Labels any failure with the row's current address and certificate state, since all rows
        // share one loop.
        SCOPED_TRACE(row.current + (row.certs ? " certs" : " no certs"));
        BrokerChoice c = ChooseBroker(row.current, row.certs, hosts);
        EXPECT_EQ(c.address, row.address);
        EXPECT_EQ(c.certificates, row.withCerts);
    }
}

// SetBaetylConf against a fixture device with a recording systemctl.
class SetBaetylConfTest : public device::testing::DeviceTree {
  protected:
    void SetUp() override {
        DeviceTree::SetUp();
        // The fixture's /bin gets a shell script named systemctl that appends its arguments to
        // systemctl.log. Putting that directory first in PATH makes the service-manager calls land
        // in the log, in the order they were made.
        Write("/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + At("/systemctl.log") + "\n", 0755);
        // getenv may return null, so an unset PATH is saved as empty and TearDown can always
        // restore it.
        oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (At("/bin") + ":" + oldPath_).c_str(), 1);
        // The fields are the cloud address, the appid, the public host, the internal host, a 5
        // second timeout and the server.cfg path inside the fixture root.
        config_ = {"https://cloud.example", "appid",          "pub.example", "int.example",
                   std::chrono::seconds(5), At("/server.cfg")};
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        DeviceTree::TearDown();
    }
    // CA and cert are always written; `all` only decides whether the key exists, so false leaves
    // an incomplete certificate set.
    void Certificates(bool all) {
        Write(cloud::kCertCA, "ca");
        Write(cloud::kCertCert, "cert");
        if (all) {
            Write(cloud::kCertKey, "key");
        } else {
            Remove(cloud::kCertKey);
        }
    }
    std::string Agent() const { return testutil::ReadText(At(cloud::kAgentConfPath)); }

    std::string oldPath_;
    cloud::CloudConfig config_;
};

// Both missing files are reported as errors, but the call still writes a fresh agent file from the
// record. It gets the public TLS address because all three certificate files exist. The file is
// created with mode 0600, server.cfg is created holding only the user, and the log shows
// daemon-reload, enable and restart, in that order.
TEST_F(SetBaetylConfTest, NoAgentFileWithCertificates) {
    Certificates(true);
    MakeDir("/opt/kestal/edgeservice/var/db/edgeservice/agent-conf");
    cloud::Cloud c(config_);
    auto errors = c.SetBaetylConf("alice", "1423019045123", "t0ken");
    ASSERT_EQ(errors.size(), 2u);  // no server.cfg, no agent file
    EXPECT_EQ(Agent(),
              "remote:\n  mqtt:\n    address: mqtts://pub.example:8883\n"
              "    username: \"1423019045123\"\n    password: t0ken\n"
              "    ca: /var/db/edgeservice/cert/ca.pem\n"
              "    key: /var/db/edgeservice/cert/client.key\n"
              "    cert: /var/db/edgeservice/cert/client.pem\n"
              "logger:\n  path: \"\"\n  level: \"\"\n");
    EXPECT_EQ(testutil::ModeOf(At(cloud::kAgentConfPath)), 0600u);
    EXPECT_EQ(testutil::ReadText(config_.serverCfgPath), "user=alice\n");
    EXPECT_EQ(testutil::ReadText(At("/systemctl.log")),
              "daemon-reload\nenable kestal-edgeservice\nrestart kestal-edgeservice\n");
}

// The address already in the agent file is passed through the broker table. The emqx key of
// server.cfg supplies the emqx address, so its port-less form is kept. The stale "old" certificate
// paths are replaced or cleared, username and password are overwritten, and the logger values and
// the file's 0640 mode stay.
TEST_F(SetBaetylConfTest, AddressRowsAgainstTheFile) {
    struct Row {
        std::string address;  // in the agent file
        bool allCerts;
        std::string expected;
        bool certPaths;
    };
    const Row rows[] = {
        {"tcp://int.example:1883", true, "tcp://int.example:1883", false},
        {"mqtts://int.example:8883", false, "tcp://int.example:1883", false},
        {"mqtts://int.example:8883", true, "mqtts://int.example:8883", true},
        {"tcp://unknown:1883", true, "tcp://pub.example:1883", false},
        {"tcp://emqx.example", true, "tcp://emqx.example", false},  // emqx of server.cfg
    };
    // server.cfg exists here, so unlike the test above every row expects an empty error list.
    testutil::WriteText(config_.serverCfgPath, "emqx=tcp://emqx.example\naddress=https://x\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // Certificates are rewritten for each row because rows differ in whether the key file
        // exists.
        Certificates(row.allCerts);
        Write(cloud::kAgentConfPath,
              "remote:\n  mqtt:\n    address: " + row.address +
                  "\n    ca: old\n    key: old\n    cert: old\n"
                  "logger:\n  path: /l\n  level: warn\n",
              0640);
        cloud::Cloud c(config_);
        EXPECT_TRUE(c.SetBaetylConf("bob", "SN1", "tok").empty());
        auto read = cloud::ParseAgentConf(Agent());
        ASSERT_TRUE(read.status.ok());
        const cloud::Mqtt& m = read.conf.Remote;
        EXPECT_EQ(m.Address, row.expected);
        EXPECT_EQ(m.CA, row.certPaths ? cloud::kCertCA : "");
        EXPECT_EQ(m.Key, row.certPaths ? cloud::kCertKey : "");
        EXPECT_EQ(m.Cert, row.certPaths ? cloud::kCertCert : "");
        EXPECT_EQ(m.Username, "SN1");
        EXPECT_EQ(m.Password, "tok");
        EXPECT_EQ(read.conf.Log.Path, "/l");
        EXPECT_EQ(read.conf.Log.Level, "warn");
        EXPECT_EQ(testutil::ModeOf(At(cloud::kAgentConfPath)), 0640u);  // mode kept
    }
    // Other keys of server.cfg are kept beside the user.
    auto cfg = testutil::ReadText(config_.serverCfgPath);
    EXPECT_NE(cfg.find("emqx=tcp://emqx.example\n"), std::string::npos);
    EXPECT_NE(cfg.find("address=https://x\n"), std::string::npos);
    EXPECT_NE(cfg.find("user=bob\n"), std::string::npos);
}

// Without the key file TLS is not possible, so the rebuilt file points at the public host over
// plain tcp. The last error names the YAML failure, and an empty username is written quoted as "".
TEST_F(SetBaetylConfTest, BrokenAgentFileIsRebuiltFromTheRecord) {
    Certificates(false);
    Write(cloud::kAgentConfPath, "remote: [broken\n");
    cloud::Cloud c(config_);
    auto errors = c.SetBaetylConf("u", "", "");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("yaml"), std::string::npos);
    auto read = cloud::ParseAgentConf(Agent());
    EXPECT_EQ(read.conf.Remote.Address, "tcp://pub.example:1883");
    EXPECT_NE(Agent().find("username: \"\"\n"), std::string::npos);
}

TEST(ServerInfo, CurrentValuesFollowTheFileOnlyWhereItHasKeys) {
    testutil::TempDir dir;
    cloud::CloudConfig config{
        "https://default.example", "appid-default-0001",  "pub.example", "int.example",
        std::chrono::seconds(5),   dir.File("server.cfg")};
    cloud::Cloud c(config);
    EXPECT_EQ(c.CurrentEmqx(), "tcp://pub.example");
    auto info = c.getServerInfo();  // no file: defaults, nothing changes
    EXPECT_EQ(info.address, "https://default.example");
    EXPECT_EQ(info.appid, "appid-default-0001");
    EXPECT_EQ(c.CurrentAddress(), "https://default.example");

    testutil::WriteText(config.serverCfgPath,
                        "address=https://other.example/\nappid=A\nuser=carol\nemqx=tcp://e\n");
    info = c.getServerInfo();
    EXPECT_EQ(info.address, "https://other.example/");
    EXPECT_EQ(info.appid, "A");
    EXPECT_EQ(c.CurrentUser(), "carol");
    EXPECT_EQ(c.CurrentEmqx(), "tcp://e");

    // Keys removed later: the answer falls back to the defaults, the current values stay.
    testutil::WriteText(config.serverCfgPath, "appid=B\n");
    info = c.getServerInfo();
    EXPECT_EQ(info.address, "https://default.example");
    EXPECT_EQ(c.CurrentAddress(), "https://other.example/");
    EXPECT_EQ(c.CurrentUser(), "carol");
}

}  // namespace
