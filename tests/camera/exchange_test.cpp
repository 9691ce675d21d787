// The exchange with a daemon over a real Unix-domain socket.
#include <gtest/gtest.h>

#include <fstream>

#include "camera/records.hpp"
#include "peer.hpp"

namespace camera {
namespace {

using camera_test::Act;
using camera_test::CoutCapture;
using camera_test::Peer;
using camera_test::Sandbox;
using camera_test::Words;

// One scripted daemon behaviour per case: what the peer does, what it sends back, the result
// sendCmd must return, and what is printed after the socket path.
struct ExchangeCase {
    const char* name;
    Act act;
    std::vector<uint8_t> reply;
    int32_t result;
    const char* printedAfterPath;
};

TEST(Exchange, AnswersTheReplysResultOrMinusOne) {
    // The cases show that a reply too short to hold the result gives -1 even with a 0 in it, and
    // that words past the fifth are ignored.
    const ExchangeCase cases[] = {
        {"full reply, result 0", Act::Reply, Words({2, 2, 25, 0, 25}), 0,
         "Get response correctly\n"},
        {"full reply, result -1", Act::Reply, Words({2, 2, 25, -1, 25}), -1,
         "Get response correctly\n"},
        {"other result", Act::Reply, Words({2, 2, 25, 7, 25}), 7, "Get response correctly\n"},
        {"short reply holding Result", Act::Reply, Words({2, 2, 25, 0}), -1,
         "Get response correctly\n"},
        {"longer reply is cut", Act::Reply, Words({2, 2, 25, 0, 25, -1}), 0,
         "Get response correctly\n"},
        {"closed without reply",
         Act::CloseWithoutReply,
         {},
         -1,
         "received msg error: EOF\nGet response correctly\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string path = box.Device("/tmp/gps_file");
        Peer peer(path, 20, c.act, c.reply);
        dataR5 request;
        request.Type = 3;
        request.Freq = 50;
        request.FreqA = -5;
        int32_t result;
        CoutCapture out;
        result = request.sendCmd(std::chrono::seconds(10));
        EXPECT_EQ(result, c.result);
        // The fields set above arrive as 3, 50 and -5, with -1 in the one position left unset.
        EXPECT_EQ(peer.Received(), Words({2, 3, 50, -1, -5}));
        // The path follows "socket:" with no newline. An EOF without a reply prints its error line
        // and then still prints "Get response correctly".
        EXPECT_EQ(out.Text(), "socket:" + path + c.printedAfterPath);
    }
}

TEST(Exchange, TimeOutGivesMinusOneAndLeavesNoThreadOrDescriptor) {
    Sandbox box;
    const std::string path = box.Device("/tmp/server.gmsl.2");
    {
        // The peer replies only after the client hangs up, so the 200 ms wait runs out.
        Peer late(path, 8, Act::ReplyAfterHangup, Words({2, 0}));
        // Counts taken before the call, to show that the timeout leaves no extra thread and only
        // the peer's descriptor behind.
        const size_t threads = camera_test::ThreadCount();
        const size_t fds = camera_test::DescriptorCount();
        CoutCapture out;
        EXPECT_EQ(dataGmsl2{}.sendCmd(std::chrono::milliseconds(200)), -1);
        EXPECT_EQ(out.Text(), "socket:" + path + "Wait response timeout\n");
        EXPECT_EQ(late.Received(), Words({2, -1}));
        EXPECT_EQ(camera_test::ThreadCountSettledAt(threads), threads);
        // One more: the peer's end of the connection, which it keeps open.
        EXPECT_EQ(camera_test::DescriptorCount(), fds + 1);
        // The client hung up, and the peer's late reply went nowhere.
        EXPECT_TRUE(late.WaitHangup());
    }
    // The next exchange is not disturbed by the late one.
    Peer next(path, 8, Act::Reply, Words({2, 0}));
    CoutCapture out;
    EXPECT_EQ(dataGmsl2{}.sendCmd(std::chrono::seconds(10)), 0);
    EXPECT_EQ(out.Text(), "socket:" + path + "Get response correctly\n");
}

TEST(Exchange, NoDaemonFailsAtOnceWithOnlyThePathPrinted) {
    Sandbox box;
    const std::string path = box.Device("/tmp/server.gmsl.1");
    {
        CoutCapture out;
        EXPECT_EQ(dataGmsl{}.sendCmd(), -1);  // missing socket: no wait at all
        EXPECT_EQ(out.Text(), "socket:" + path);
    }
    // A regular file at the socket path also fails at once and prints only the path.
    std::ofstream(path) << "not a socket";
    CoutCapture out;
    EXPECT_EQ(dataGmsl{}.sendCmd(), -1);
    EXPECT_EQ(out.Text(), "socket:" + path);
}

TEST(Exchange, ReachesASocketWhosePathIsLongerThanSunPath) {
    Sandbox box;
    // A 120-character directory puts the full path beyond the 108-byte sun_path of sockaddr_un on
    // Linux; the exchange must still reach it.
    const std::string dir = box.Device("/" + std::string(120, 'd'));
    const std::string path = dir + "/daemon.sock";
    ASSERT_GT(path.size(), 108u);
    Peer peer(path, 8, Act::Reply, Words({2, 0}));
    // Calls clientSendData directly with raw words and no record type; the reply comes back as an
    // optional.
    unixSocket endpoint{path, 8, std::chrono::seconds(10)};
    CoutCapture out;
    auto reply = endpoint.clientSendData(Words({2, -1}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Words({2, 0}));
    EXPECT_EQ(peer.Received(), Words({2, -1}));
}

}  // namespace
}  // namespace camera
