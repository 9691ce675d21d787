// GMSL camera state and changes against a fixture device root and real socket peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "api/lenient_json.hpp"
#include "camera/gmsl.hpp"
#include "peer.hpp"

namespace camera {
namespace {

using camera_test::Act;
using camera_test::CoutCapture;
using camera_test::Peer;
using camera_test::ReadEnvelope;
using camera_test::Sandbox;
using camera_test::Words;

// RQXDA-DUP appears in both lists: the gmsl2 entry, read later, wins in the model table.
constexpr const char* kCatalog = R"({
  "gmsl1": [
    {"id": "RQXDA-001A", "src": "s1", "alt": "S001A", "type": 1},
    {"id": "RQXDA-002B", "src": "s2", "alt": "S002B", "type": 5},
    {"id": "RQXDA-DUP", "src": "old", "alt": "OLD", "type": 6}
  ],
  "gmsl2": [
    {"id": "RQX2DA-NONE", "src": "", "alt": "NONE", "type": 0},
    {"id": "RQX2DA-ISX031", "src": "x", "alt": "ISX031", "type": 9},
    {"id": "RQXDA-DUP", "src": "new", "alt": "NEW", "type": 7}
  ]
})";

// Builds one entry as compact JSON with keys in the order id, src, group, alt, type, the order the
// replies are compared in byte for byte. Values are pasted in without escaping, so they must hold
// no quote or backslash.
std::string Entry(const std::string& id, const std::string& src, const std::string& group,
                  const std::string& alt, int type) {
    return R"({"id":")" + id + R"(","src":")" + src + R"(","group":")" + group + R"(","alt":")" +
           alt + R"(","type":)" + std::to_string(type) + "}";
}

// One row of the state table: which fixture files exist, and the exact reply body expected.
struct StateCase {
    const char* name;
    std::optional<std::string> videoName;  // nullopt: no video device 0
    std::optional<std::string> desNum;     // .des_num.dat content
    // nullopt leaves the camera file absent; an empty string writes it empty.
    std::optional<std::string> cameraFile;
    // Whether conf/gmsl.json is written with kCatalog under the working directory.
    bool catalog;
    std::string json;  // the whole GMSLConfig as JSON
};

// Each row compares the whole body verbatim, so key order, null versus empty list and number
// format all count. A missing count file and malformed counts ("des_num= 2" with a blank after
// '=', or "x") read as 0 and leave gmsl_data null. An unknown model such as NOPE gets empty src
// and alt with type 0. With des_num 5 the fifth entry gets an empty group after groupA to groupD.
TEST(GmslState, TableOfGenerationsAndFiles) {
    // The entry expected for a group the camera file does not name: model RQXDA-001A with alt
    // S001A, but empty src and type 0, unlike its catalogue row (s1, type 1).
    const std::string a = Entry("RQXDA-001A", "", "groupA", "S001A", 0);
    const std::string b = Entry("RQXDA-001A", "", "groupB", "S001A", 0);
    std::string videos;
    // The eight GMSL-2 entries VIDEO0 to VIDEO7: link 3 carries the configured ISX031 model with
    // its catalogue values, and every other link carries the RQX2DA-NONE default.
    for (int i = 0; i < 8; ++i) {
        // A comma goes before every entry but the first, so the list stays valid JSON.
        if (i) {
            videos += ",";
        }
        videos += i == 3 ? Entry("RQX2DA-ISX031", "x", "VIDEO3", "ISX031", 9)
                         : Entry("RQX2DA-NONE", "", "VIDEO" + std::to_string(i), "NONE", 0);
    }
    // Rows map the video device name to gmsl_type. max9286, with or without a trailing address,
    // gives 1 and max9296a gives 2. A missing device or an unknown name such as tw9990 gives 3,
    // with map and data null, while the counts are still reported. In the second row the camera
    // file names groupC first, yet the map lists groupA first. des_num 2 yields only groupA and
    // groupB entries, so groupC reaches the map but not gmsl_data. groupA takes the later gmsl2
    // values new, NEW and 7.
    const StateCase cases[] = {
        {"GMSL-1, two deserialisers, empty camera file", "max9286 30-0048\n",
         "des_num=2\ndes_link_num=4\n", "", true,
         R"({"gmsl_type":1,"des_num":2,"des_link_num":4,"gmsl_camera_map":{},"gmsl_data":[)" + a +
             "," + b + "]}"},
        {"GMSL-1, groupC line while des_num is 2, catalogue values looked up", "max9286",
         "des_num=2\ndes_link_num=4\n", "groupC:RQXDA-002B\ngroupA:RQXDA-DUP\n", true,
         R"({"gmsl_type":1,"des_num":2,"des_link_num":4,"gmsl_camera_map":)"
         R"({"groupA":"RQXDA-DUP","groupC":"RQXDA-002B"},"gmsl_data":[)" +
             Entry("RQXDA-DUP", "new", "groupA", "NEW", 7) + "," + b + "]}"},
        {"GMSL-1, model missing from the catalogue", "max9286", "des_num=1\n", "groupA:NOPE\n",
         true,
         R"({"gmsl_type":1,"des_num":1,"des_link_num":0,"gmsl_camera_map":{"groupA":"NOPE"},)"
         R"("gmsl_data":[)" +
             Entry("NOPE", "", "groupA", "", 0) + "]}"},
        {"GMSL-1, a fifth deserialiser has no group name", "max9286", "des_num=5\n", std::nullopt,
         true,
         R"({"gmsl_type":1,"des_num":5,"des_link_num":0,"gmsl_camera_map":{},"gmsl_data":[)" + a +
             "," + b + "," + Entry("RQXDA-001A", "", "groupC", "S001A", 0) + "," +
             Entry("RQXDA-001A", "", "groupD", "S001A", 0) + "," +
             Entry("RQXDA-001A", "", "", "S001A", 0) + "]}"},
        {"GMSL-2, eight video links", "max9296a 30-0048", "des_num=2\ndes_link_num=4\n",
         "VIDEO3:RQX2DA-ISX031\n", true,
         R"({"gmsl_type":2,"des_num":2,"des_link_num":4,)"
         R"("gmsl_camera_map":{"VIDEO3":"RQX2DA-ISX031"},"gmsl_data":[)" +
             videos + "]}"},
        {"GMSL-1 without count file: no entries", "max9286", std::nullopt, "groupA:X\n", true,
         R"({"gmsl_type":1,"des_num":0,"des_link_num":0,"gmsl_camera_map":{"groupA":"X"},)"
         R"("gmsl_data":null})"},
        {"malformed counts read as 0", "max9286", "des_num= 2\ndes_link_num=x\n", "", true,
         R"({"gmsl_type":1,"des_num":0,"des_link_num":0,"gmsl_camera_map":{},"gmsl_data":null})"},
        {"catalogue missing", "max9286", "des_num=2\n", "groupA:X\n", false,
         R"({"gmsl_type":1,"des_num":2,"des_link_num":0,"gmsl_camera_map":null,"gmsl_data":null})"},
        {"no video device 0", std::nullopt, "des_num=2\ndes_link_num=4\n", "groupA:X\n", true,
         R"({"gmsl_type":3,"des_num":2,"des_link_num":4,"gmsl_camera_map":null,"gmsl_data":null})"},
        {"unknown deserialiser", "tw9990", "des_num=2\n", "groupA:X\n", true,
         R"({"gmsl_type":3,"des_num":2,"des_link_num":0,"gmsl_camera_map":null,"gmsl_data":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Sandbox per row, so files written for one row never reach the next.
        Sandbox box;
        if (c.videoName) {
            // The path constants are absolute device paths; WriteDevice places them under the
            // sandbox root.
            box.WriteDevice(std::string(kVideo0NameFile), *c.videoName);
        }
        if (c.desNum) {
            box.WriteDevice(std::string(kDesNumFile), *c.desNum);
        }
        if (c.cameraFile) {
            box.WriteDevice(std::string(kCameraFile), *c.cameraFile);
        }
        if (c.catalog) {
            // Relative to the working directory, which the Sandbox has switched to its work
            // folder.
            box.WriteWork("conf/gmsl.json", kCatalog);
        }
        // Capture starts before init, so anything printed while loading the catalogue is collected
        // for the check below.
        CoutCapture out;
        // A name that selects the default conf/gmsl.json, as the catalogue path test shows.
        InitGmslFor("KESTAL AGX");
        // Even the failure rows expect status 200 with a JSON body; failure shows only as null
        // fields.
        const api::Reply reply = GetGmslInfo();
        EXPECT_EQ(reply.contentType, api::kJsonContentType);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.json);
        if (!c.catalog) {
            // Only the row without a catalogue checks output, for this exact line anywhere in the
            // capture.
            EXPECT_NE(out.Text().find("load json file err\n"), std::string::npos) << out.Text();
        }
    }
}

// Names that contain ZIVOV2 once spaces are removed, in any letter case as the first two lines
// show, select the second catalogue. A tab is not removed, so "zivo\tv2" falls back to
// conf/gmsl.json like any other or empty name.
TEST(GmslCatalog, PathFollowsTheProductName) {
    EXPECT_EQ(CatalogPathFor("KESTAL ZiVo V2 1.0"), "conf/gmsl_zir_tx2.json");
    EXPECT_EQ(CatalogPathFor("ZIVOV2"), "conf/gmsl_zir_tx2.json");
    EXPECT_EQ(CatalogPathFor("KESTAL ZIR XAVIER II"), "conf/gmsl.json");
    EXPECT_EQ(CatalogPathFor("zivo\tv2"), "conf/gmsl.json");  // only blanks are removed
    EXPECT_EQ(CatalogPathFor(""), "conf/gmsl.json");

    // The chosen file is the one read afterwards.
    Sandbox box;
    // Both catalogues exist with different contents, so the reply shows which one was read.
    box.WriteWork("conf/gmsl.json", R"({"gmsl1":[]})");
    box.WriteWork("conf/gmsl_zir_tx2.json", R"({"gmsl2":[{"id":"Z","type":3}]})");
    // Mixed case still selects the second file.
    InitGmslFor("Kestal ZiVo V2");
    const api::Reply reply = GetGmslJson();
    const auto envelope = ReadEnvelope(reply);
    ASSERT_TRUE(envelope.data.has_value());
    // A list missing from the file comes back as null, and absent src, group and alt are filled
    // with empty strings.
    EXPECT_EQ(envelope.data->dump(),
              R"({"gmsl1":null,"gmsl2":[{"id":"Z","src":"","group":"","alt":"","type":3}]})");
}

TEST(GmslCatalog, AnswerOfTheCatalogueQuery) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        int code;
        std::string message;
        std::optional<std::string> data;
    };
    // Rows show that top-level keys match regardless of case ("GMSL1" is read as gmsl1) and that
    // unknown keys are ignored. A missing file, broken JSON, a non-object or a type given as text
    // each give code 0 and no data.
    const Case cases[] = {
        {"both lists", kCatalog, 1, "读取gmsl摄像头列表成功", std::nullopt},
        {"empty list and missing list", R"({"GMSL1":[],"other":1})", 1, "读取gmsl摄像头列表成功",
         R"({"gmsl1":[],"gmsl2":null})"},
        {"missing file", std::nullopt, 0, "读取gmsl摄像头列表失败", std::nullopt},
        {"broken JSON", R"({"gmsl1":[)", 0, "读取gmsl摄像头列表失败", std::nullopt},
        {"type given as text", R"({"gmsl1":[{"id":"A","type":"1"}]})", 0, "读取gmsl摄像头列表失败",
         std::nullopt},
        {"not an object", "[1]", 0, "读取gmsl摄像头列表失败", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.file) {
            box.WriteWork("conf/gmsl.json", *c.file);
        }
        CoutCapture out;
        // An empty name selects conf/gmsl.json.
        InitGmslFor("");
        const api::Reply reply = GetGmslJson();
        const auto envelope = ReadEnvelope(reply);
        EXPECT_EQ(reply.contentType, api::kJsonContentType);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(envelope.code, c.code);
        EXPECT_EQ(envelope.message, c.message);
        if (c.code == 0) {
            // A failed query carries no data key at all, rather than a null one.
            EXPECT_FALSE(envelope.data.has_value());
            EXPECT_FALSE(out.Text().empty());  // the error is printed
        } else if (c.data) {
            EXPECT_EQ(envelope.data->dump(), *c.data);
        } else {
            // The query returns each list as stored, so RQXDA-DUP still counts among gmsl2's three
            // entries even though the model table merges it. group is empty because catalogue rows
            // have no group field.
            EXPECT_EQ(envelope.data->at("gmsl2").size(), 3u);
            EXPECT_EQ(envelope.data->at("gmsl1")[1].dump(),
                      R"({"id":"RQXDA-002B","src":"s2","group":"","alt":"S002B","type":5})");
        }
    }
}

// A fixture device of the given generation with a catalogue and a camera folder.
void MakeDevice(const Sandbox& box, const char* videoName) {
    // nullptr leaves video device 0 absent, so no GMSL generation can be read.
    if (videoName) {
        box.WriteDevice(std::string(kVideo0NameFile), videoName);
    }
    // Two deserialisers of four links each. The single line groupA:OLD lets a test see whether the
    // camera file was rewritten.
    box.WriteDevice(std::string(kDesNumFile), "des_num=2\ndes_link_num=4\n");
    box.WriteDevice(std::string(kCameraFile), "groupA:OLD\n");
    box.WriteWork("conf/gmsl.json", kCatalog);
    // Hides whatever init prints, so each test's own capture starts empty.
    CoutCapture quiet;
    // An empty name selects the default catalogue that was just written.
    InitGmslFor("");
}

// Returns the entries even when decoding fails. The status goes to SendMsgToGmsl, which answers a
// decode failure itself with an envelope and status 400.
std::vector<GMSLData> Decode(const std::string& body, common::Status& status) {
    std::vector<GMSLData> entries;
    status = api::DecodeLenient(body, entries);
    return entries;
}

TEST(GmslChange, FiveEntriesOnGmsl1) {
    Sandbox box;
    MakeDevice(box, "max9286");
    common::Status decoded;
    // Lenient decoding accepts the mixed-case GROUP and Id keys. There are six entries with types
    // out of position order, and groupA appears twice.
    const auto entries = Decode(R"([
        {"group":"groupD","id":"M4","type":4}, {"group":"groupA","id":"M1","type":-1},
        {"GROUP":"groupB","Id":"M2","type":2}, {"group":"groupC","id":"M3","type":3},
        {"group":"groupE","id":"M5","type":5}, {"group":"groupA","id":"M1b","type":9}
    ])",
                                decoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // 24 bytes is the packed dataGmsl request: Cmd, four type words and Result. The reply's last
    // word, Result, is 0, which the rows below pair with code 1.
    Peer daemon(box.Device("/tmp/server.gmsl.1"), 24, Act::Reply, Words({2, 4, -1, 2, 3, 0}));
    CoutCapture out;
    // The peer must already be listening before this call, so it is constructed first.
    const api::Reply reply = SendMsgToGmsl(decoded, entries, std::chrono::seconds(10));
    const auto envelope = ReadEnvelope(reply);
    EXPECT_EQ(reply.contentType, api::kJsonContentType);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(envelope.code, 1);
    EXPECT_EQ(envelope.message, "GMSL设置成功");
    // The first four types by position; every pair in the file, the later groupA winning.
    EXPECT_EQ(daemon.Received(), Words({2, 4, -1, 2, 3, -1}));
    // Lines are sorted by group name, and groupA holds M1b because the later entry replaces M1.
    EXPECT_EQ(box.ReadDevice(std::string(kCameraFile)),
              "groupA:M1b\ngroupB:M2\ngroupC:M3\ngroupD:M4\ngroupE:M5\n");
}

TEST(GmslChange, OutcomesOfAChange) {
    struct Case {
        const char* name;
        const char* videoName;
        std::string body;
        std::optional<std::string> socket;  // the daemon's endpoint, nullopt: no daemon
        std::vector<uint8_t> expectedRequest;
        std::vector<uint8_t> daemonReply;
        std::string_view contentType;
        int status;
        int code;
        std::string cameraFile;  // afterwards
    };
    // A Result of -1 in the reply gives code 0, and a reply shorter than a record gives code 0
    // too. GMSL-2 sends only the 8-byte record of Cmd 2 and Result -1. A decode failure answers an
    // envelope with status 400, while a missing generation answers plain text with status 400 and
    // leaves the file alone. An entry with an empty group is dropped from the file, but its type 0
    // still takes position 1.
    const Case cases[] = {
        {"empty list on GMSL-1 empties the file and still asks", "max9286", "[]",
         "/tmp/server.gmsl.1", Words({2, 0, 0, 0, 0, -1}), Words({2, 0, 0, 0, 0, -1}),
         api::kJsonContentType, 200, 0, ""},
        {"GMSL-2 sends no camera data", "max9296", R"([{"group":"VIDEO1","id":"C","type":7}])",
         "/tmp/server.gmsl.2", Words({2, -1}), Words({2, 0}), api::kJsonContentType, 200, 1,
         "VIDEO1:C\n"},
        {"short reply fails",
         "max9296",
         R"([{"group":"VIDEO1","id":"C"}])",
         "/tmp/server.gmsl.2",
         Words({2, -1}),
         {0, 0, 0, 0},
         api::kJsonContentType,
         200,
         0,
         "VIDEO1:C\n"},
        {"an entry without a unit (as the state query hands it out) is left out of the file",
         "max9286", R"([{"group":"groupA","id":"A","type":1},{"group":"","id":"NONE","type":0}])",
         "/tmp/server.gmsl.1", Words({2, 1, 0, 0, 0, -1}), Words({2, 1, 0, 0, 0, 0}),
         api::kJsonContentType, 200, 1, "groupA:A\n"},
        {"no daemon: the file is written all the same",
         "max9286",
         R"([{"group":"groupB","id":"B"}])",
         std::nullopt,
         {},
         {},
         api::kJsonContentType,
         200,
         0,
         "groupB:B\n"},
        {"no generation: plain text 400, file untouched",
         nullptr,
         R"([{"group":"groupA","id":"X"}])",
         std::nullopt,
         {},
         {},
         api::kTextContentType,
         400,
         0,
         "groupA:OLD\n"},
        {"type as text: envelope 400",
         "max9286",
         R"([{"group":"groupA","id":"X","type":"1"}])",
         std::nullopt,
         {},
         {},
         api::kJsonContentType,
         400,
         0,
         "groupA:OLD\n"},
        {"object instead of list: envelope 400",
         "max9286",
         R"({"group":"groupA"})",
         std::nullopt,
         {},
         {},
         api::kJsonContentType,
         400,
         0,
         "groupA:OLD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        MakeDevice(box, c.videoName);
        common::Status decoded;
        const auto entries = Decode(c.body, decoded);
        // Constructed only for rows with a socket, so the other rows find nothing listening at the
        // daemon path.
        std::optional<Peer> daemon;
        if (c.socket) {
            // The peer stops reading at the request length: 24 bytes on GMSL-1, 8 on GMSL-2.
            daemon.emplace(box.Device(*c.socket), c.expectedRequest.size(), Act::Reply,
                           c.daemonReply);
        }
        CoutCapture out;
        const api::Reply reply = SendMsgToGmsl(decoded, entries, std::chrono::seconds(10));
        const auto envelope = ReadEnvelope(reply);
        EXPECT_EQ(reply.contentType, c.contentType);
        EXPECT_EQ(reply.status, c.status);
        // A plain-text reply is no envelope, so its body is compared raw.
        if (c.contentType == api::kTextContentType) {
            EXPECT_EQ(reply.body, "GMSL设置失败");
        } else {
            EXPECT_EQ(envelope.code, c.code);
            EXPECT_EQ(envelope.message, c.code == 1 ? "GMSL设置成功" : "GMSL设置失败");
            EXPECT_FALSE(envelope.data.has_value());
        }
        if (daemon) {
            EXPECT_EQ(daemon->Received(), c.expectedRequest);
        }
        // Checked in every row: the file is rewritten even when the daemon is absent or fails, and
        // it is left alone only on a 400 answer.
        EXPECT_EQ(box.ReadDevice(std::string(kCameraFile)), c.cameraFile);
    }
}

TEST(GmslChange, UnwritableCameraFileAnswersPlainText400) {
    Sandbox box;
    MakeDevice(box, "max9286");
    // Replaces the gmsl_camera folder with a plain file, so the camera file beneath it cannot be
    // created.
    std::filesystem::remove_all(box.Device("/opt/kestal/config/gmsl_camera"));
    box.WriteDevice("/opt/kestal/config/gmsl_camera", "a file where the folder should be");
    common::Status decoded;
    const auto entries = Decode(R"([{"group":"groupA","id":"X"}])", decoded);
    Peer daemon(box.Device("/tmp/server.gmsl.1"), 24, Act::Reply, Words({2, 0, 0, 0, 0, 0}));
    const api::Reply reply = SendMsgToGmsl(decoded, entries, std::chrono::seconds(10));
    EXPECT_EQ(reply.contentType, api::kTextContentType);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "GMSL设置失败");
    // The write comes before the daemon exchange, so a failed write stops the change before any
    // connection is made.
    EXPECT_FALSE(daemon.Accepted());  // the daemon is not asked
}

}  // namespace
}  // namespace camera
