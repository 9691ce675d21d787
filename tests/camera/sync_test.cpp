// Synchronisation settings against a fixture device root and a real socket peer.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>

#include "api/lenient_json.hpp"
#include "camera/sync.hpp"
#include "peer.hpp"

namespace camera {
namespace {

using camera_test::Act;
using camera_test::CoutCapture;
using camera_test::Peer;
using camera_test::ReadEnvelope;
using camera_test::Sandbox;
using camera_test::Words;

// The printed line pairs the release name, its last word dropped, with a fixed expected name;
// nothing is printed when the settings file is missing. freqa_show is true only when the settings
// file exists and the names match exactly, case included. Type is kept verbatim, leading blank
// included, while freq with a blank or freqa "x" reads as 0.
TEST(SyncQuery, TableOfFilesAndProducts) {
    struct Case {
        const char* name;
        std::optional<std::string> release;  // /etc/kestal_release
        std::optional<std::string> file;     // the settings file
        // Whether an empty file exists at the daemon's socket path; support follows it in every
        // row, whatever the product.
        bool socket;
        std::string json;
        std::string printed;
    };
    const Case cases[] = {
        {"output A product", "KESTAL ZIR XAVIER II R2.1\n",
         "sync_type:1\nsync_out_freq:30\nsync_out_a_freq:10\n", true,
         R"({"support":true,"freq":30,"type":"1","freqa":10,"freqa_show":true})",
         "KESTAL ZIR XAVIER II KESTAL ZIR XAVIER II\n"},
        {"other product", "KESTAL ZIR XAVIER R2.1", "sync_type:abc\nsync_out_freq:30\n", false,
         R"({"support":false,"freq":30,"type":"abc","freqa":0,"freqa_show":false})",
         "KESTAL ZIR XAVIER KESTAL ZIR XAVIER II\n"},
        {"name differing in case", "kestal zir xavier ii R2", "sync_out_freq:30\n", false,
         R"({"support":false,"freq":30,"type":"","freqa":0,"freqa_show":false})",
         "kestal zir xavier ii KESTAL ZIR XAVIER II\n"},
        {"blank after the colon reads as 0", "KESTAL ZIR XAVIER II R2",
         "sync_out_freq: 30\nsync_type: 2\nsync_out_a_freq:x\n", false,
         R"({"support":false,"freq":0,"type":" 2","freqa":0,"freqa_show":true})",
         "KESTAL ZIR XAVIER II KESTAL ZIR XAVIER II\n"},
        {"file missing: zeros whatever the product", "KESTAL ZIR XAVIER II R2", std::nullopt, true,
         R"({"support":true,"freq":0,"type":"","freqa":0,"freqa_show":false})", ""},
        {"no release file", std::nullopt, "", false,
         R"({"support":false,"freq":0,"type":"","freqa":0,"freqa_show":false})",
         " KESTAL ZIR XAVIER II\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.release) {
            box.WriteDevice("/etc/kestal_release", *c.release);
        }
        if (c.file) {
            box.WriteDevice(std::string(kSyncFile), *c.file);
        }
        if (c.socket) {
            // A plain empty file is enough for support to be true.
            box.WriteDevice("/tmp/gps_file", "");
        }
        CoutCapture out;
        const api::Reply reply = GetDataR5Info();
        EXPECT_EQ(reply.contentType, api::kJsonContentType);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.json);
        EXPECT_EQ(out.Text(), c.printed);
    }
}

// Rows show an optional sign followed by digits only, so a blank, a point or a trailing letter
// gives 0. Overflow clamps to INT32_MAX or INT32_MIN, yet a non-digit after an overflowing run
// still gives 0.
TEST(SyncSave, TypeIsASaturatingDecimal) {
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"", 0},
        {"-", 0},
        {"abc", 0},
        {"1a", 0},
        {" 1", 0},
        {"1.5", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"99999999999999999999x", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(SaturatingInt32(text), value) << text;
    }
}

TEST(SyncSave, OutcomesOfASave) {
    struct Case {
        const char* name;
        std::string body;
        bool daemon;
        std::vector<uint8_t> expectedRequest;
        std::vector<uint8_t> daemonReply;
        int status;
        int code;
        std::string file;  // afterwards
    };
    // Keys in the file written back are sorted alphabetically, as in this starting content.
    const std::string old = "sync_out_a_freq:1\nsync_out_freq:2\nsync_type:3\n";
    // The request is Cmd 2, type, freq, Result -1, freqa. Type goes through SaturatingInt32, so
    // "abc" sends 0. freq 4294967297 is 2^32 + 1 and is cut to 1, while the file keeps the text.
    // An absent or false freqa_show removes the sync_out_a_freq key. A reply Result of -1, or no
    // daemon, gives code 0, yet the file is still rewritten.
    const Case cases[] = {
        {"output A shown", R"({"type":"1","freq":30,"freqa":10,"freqa_show":true})", true,
         Words({2, 1, 30, -1, 10}), Words({2, 1, 30, 0, 10}), 200, 1,
         "sync_out_a_freq:10\nsync_out_freq:30\nsync_type:1\n"},
        {"letters as type, output A hidden: key removed, freqa still sent",
         R"({"type":"abc","freq":30,"freqa":10,"freqa_show":false,"support":true})", true,
         Words({2, 0, 30, -1, 10}), Words({2, 0, 30, 0, 10}), 200, 1,
         "sync_out_freq:30\nsync_type:abc\n"},
        {"frequencies cut to 32 bits, type saturates",
         R"({"TYPE":"99999999999","freq":4294967297,"freqa":-1})", true,
         Words({2, INT32_MAX, 1, -1, -1}), Words({2, 0, 0, 0, 0}), 200, 1,
         "sync_out_freq:4294967297\nsync_type:99999999999\n"},
        {"daemon refuses: file stays rewritten", R"({"type":"2","freq":25})", true,
         Words({2, 2, 25, -1, 0}), Words({2, 2, 25, -1, 0}), 200, 0,
         "sync_out_freq:25\nsync_type:2\n"},
        {"no daemon",
         R"({"type":"2","freq":25})",
         false,
         {},
         {},
         200,
         0,
         "sync_out_freq:25\nsync_type:2\n"},
        {"type as a number does not decode", R"({"type":2,"freq":25})", false, {}, {}, 400, 0, old},
        {"freq as text does not decode", R"({"type":"2","freq":"25"})", false, {}, {}, 400, 0, old},
        {"empty body does not decode", "", false, {}, {}, 400, 0, old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.WriteDevice(std::string(kSyncFile), old);
        SyncConfig config;
        // The decode status goes to SetDataR5Info, which answers 400 and leaves the file alone
        // when decoding failed.
        const common::Status decoded = api::DecodeLenient(c.body, config);
        std::optional<Peer> daemon;
        if (c.daemon) {
            // 20 bytes is the packed dataR5 record.
            daemon.emplace(box.Device("/tmp/gps_file"), 20, Act::Reply, c.daemonReply);
        }
        CoutCapture out;
        const api::Reply reply = SetDataR5Info(decoded, config, std::chrono::seconds(10));
        const auto envelope = ReadEnvelope(reply);
        EXPECT_EQ(reply.contentType, api::kJsonContentType);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(envelope.code, c.code);
        EXPECT_EQ(envelope.message, c.code == 1 ? "同步设置成功" : "同步设置失败");
        if (daemon) {
            EXPECT_EQ(daemon->Received(), c.expectedRequest);
        }
        // Checked in every row, so a daemon failure shows up as a rewritten file paired with code
        // 0.
        EXPECT_EQ(box.ReadDevice(std::string(kSyncFile)), c.file);
    }
}

TEST(SyncSave, UnwritableSettingsFileAnswers400) {
    Sandbox box;
    // A plain file in place of the sync folder, so the settings file beneath it cannot be written.
    box.WriteDevice("/opt/kestal/config/sync", "a file where the folder should be");
    SyncConfig config;
    config.SyncType = "1";
    Peer daemon(box.Device("/tmp/gps_file"), 20, Act::Reply, Words({2, 1, 25, 0, 25}));
    // A default Status stands for a successful decode.
    const api::Reply reply = SetDataR5Info({}, config, std::chrono::seconds(10));
    const auto envelope = ReadEnvelope(reply);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(envelope.code, 0);
    EXPECT_EQ(envelope.message, "同步设置失败");
    // The failed write stops the save before the daemon is contacted.
    EXPECT_FALSE(daemon.Accepted());
}

// A type with a line break would add a line of its own to the daemon's settings file.
TEST(SyncSave, LineBreakInTypeIsRefused) {
    Sandbox box;
    box.WriteDevice("/opt/kestal/config/sync/sync.cfg", "sync_out_freq:25\nsync_type:2\n");
    SyncConfig config;
    config.SyncType = "1\nsync_out_a_freq:999";
    Peer daemon(box.Device("/tmp/gps_file"), 20, Act::Reply, Words({2, 1, 25, 0, 25}));
    const api::Reply reply = SetDataR5Info({}, config, std::chrono::seconds(10));
    const auto envelope = ReadEnvelope(reply);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(envelope.message, "同步设置失败");
    // The refusal comes before any connection, and the file keeps its old lines.
    EXPECT_FALSE(daemon.Accepted());
    EXPECT_EQ(box.ReadDevice("/opt/kestal/config/sync/sync.cfg"),
              "sync_out_freq:25\nsync_type:2\n");
}

}  // namespace
}  // namespace camera
