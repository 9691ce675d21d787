// The browser terminal through the running binary: a Beast WebSocket client logs in to the
// service, which bridges to a real OpenSSH server on a loopback port with a real Linux account.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "api/envelope.hpp"
#include "e2e/harness.hpp"
#include "fixtures.hpp"
#include "terminal/ssh_client.hpp"

namespace {

using namespace std::chrono_literals;
using termtest::WsClient;

std::string Target(const std::string& msg, const std::string& extra = "") {
    return "/api/webssh/ws?msg=" + msg + extra;
}

// Waits (bounded) until check() holds.
template <class F>
bool Eventually(F check, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One sshd, one account and one logged-in service for the whole suite.
struct World {
    termtest::TestUser user;
    std::unique_ptr<termtest::SshServer> sshd;
    e2e::Service service;
    std::string cookie;
    std::string failure;

    World() {
        if (!user.Ok()) {
            failure = "cannot create the test account";
            return;
        }
        sshd = std::make_unique<termtest::SshServer>(user.Name());
        if (!sshd->Start("host_a")) {
            failure = "sshd did not start: " + sshd->Log();
            return;
        }
        if (!service.Start()) {
            failure = "service did not start: " + service.Stderr();
            return;
        }
        cookie = e2e::LoginCookie(service.Port());
        if (cookie.empty()) {
            failure = "login failed";
        }
    }
    std::string Msg(const std::string& password = "") const {
        return termtest::LoginMsg(user.Name(), password.empty() ? user.Password() : password,
                                  "127.0.0.1", sshd->Port());
    }
};

class TerminalE2E : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        std::string skip = termtest::SshSkipReason();
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        if (e2e::SudoUser().empty()) {
            GTEST_SKIP() << "needs root and useradd for a real login";
        }
        if (world_ == nullptr) {
            world_ = new World;
        }
        ASSERT_EQ(world_->failure, "");
    }
    // Opens a terminal of the suite's server; fails the test when the upgrade fails.
    void Open(WsClient& ws, const std::string& extra = "&cols=97&rows=31") {
        ASSERT_EQ(ws.Connect(world_->service.Port(), Target(world_->Msg(), extra), world_->cookie),
                  "");
    }
    // The shell's answer to a command (typed with a trailing newline); marker is computed by
    // the shell so that the echo of the typed line does not match it.
    static void Type(WsClient& ws, const std::string& line) { ws.Send(line + "\n"); }

    static World* world_;
};
World* TerminalE2E::world_ = nullptr;

void ExpectAllValidUtf8(const WsClient& ws) {
    for (const auto& m : ws.Messages()) {
        EXPECT_TRUE(m.text);
        EXPECT_TRUE(termtest::ValidUtf8(m.data)) << m.data;
    }
}

TEST_F(TerminalE2E, TypesCommandsReadsOutputAndEndsWithTheClosingNotice) {
    const int pid = world_->service.Pid();
    const int threadsBefore = termtest::ThreadCount(pid);
    const int fdsBefore = termtest::FdCount(pid);
    {
        WsClient ws;
        Open(ws);
        // The pty has the asked size, and text and binary messages are both typed.
        Type(ws, "stty size; echo MARK$((40+2))");
        ASSERT_TRUE(ws.ReadUntil("MARK42", 15s)) << ws.Output();
        EXPECT_NE(ws.Output().find("31 97\r\n"), std::string::npos) << ws.Output();
        ws.Send("");  // an empty message types nothing and keeps the terminal going
        ws.Send("echo BIN$((1+1))\n", false);
        ASSERT_TRUE(ws.ReadUntil("BIN2", 10s)) << ws.Output();
        // A resize request of a browser is not interpreted: it reaches the shell as typed text.
        Type(ws, R"(cat >/dev/null <<'X')");
        Type(ws, R"({"type":"resize","cols":10,"rows":5})");
        Type(ws, "X");
        Type(ws, "stty size; echo SIZE$((1+2))");
        ASSERT_TRUE(ws.ReadUntil("SIZE3", 10s)) << ws.Output();
        EXPECT_EQ(ws.Output().find("5 10\r\n"), std::string::npos);

        Type(ws, "exit");
        ASSERT_TRUE(ws.ReadToEnd(10s)) << ws.Output();
        ASSERT_FALSE(ws.Messages().empty());
        EXPECT_EQ(ws.Messages().back().data, terminal::kClosingNotice);
        // Closed without a close frame.
        EXPECT_NE(ws.EndError(), boost::beast::websocket::error::closed) << ws.EndError().message();
        ExpectAllValidUtf8(ws);
    }
    // Nothing is left behind: threads, descriptors and the remote shell are gone.
    EXPECT_TRUE(Eventually([&] { return termtest::ThreadCount(pid) <= threadsBefore; }))
        << termtest::ThreadCount(pid) << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(Eventually([&] { return termtest::FdCount(pid) <= fdsBefore; }))
        << termtest::FdCount(pid) << " descriptors, " << fdsBefore << " before";
    EXPECT_TRUE(Eventually([&] { return !world_->user.HasProcesses(); }));
    EXPECT_NE(world_->service.Stderr().find(" EOF\n"), std::string::npos);
}

TEST_F(TerminalE2E, SizesFromTheQuery) {
    struct Case {
        std::string query;
        std::string size;  // as `stty size` prints it: rows cols
    };
    const std::vector<Case> cases = {
        {"", "35 150"},
        {"&cols=abc&rows=40", "40 0"},
        {"&cols=120&rows=-x", "0 120"},
    };
    for (const auto& c : cases) {
        WsClient ws;
        Open(ws, c.query);
        Type(ws, "stty size; echo MARK$((40+2))");
        ASSERT_TRUE(ws.ReadUntil("MARK42", 15s)) << c.query << ": " << ws.Output();
        EXPECT_NE(ws.Output().find(c.size + "\r\n"), std::string::npos)
            << c.query << ": " << ws.Output();
    }
}

TEST_F(TerminalE2E, OutputBytesArriveAsWholeValidCharacters) {
    WsClient ws;
    Open(ws);
    // Invalid bytes and a real U+FFFD, then 中 (E4 B8 AD) split across two writes with a pause.
    Type(
        ws,
        R"(printf 'a\377b\357\277\275c\n'; printf 'S\344\270'; sleep 0.3; printf '\255E%s\n' $((6*7)))");
    ASSERT_TRUE(ws.ReadUntil("E42", 15s)) << ws.Output();
    EXPECT_NE(ws.Output().find("a@b@c\r\n"), std::string::npos) << ws.Output();
    EXPECT_NE(ws.Output().find("S中E42"), std::string::npos) << ws.Output();
    bool whole = false;
    for (const auto& m : ws.Messages()) {
        whole = whole || m.data.find("中") != std::string::npos;
    }
    EXPECT_TRUE(whole);
    ExpectAllValidUtf8(ws);
}

TEST_F(TerminalE2E, IdleTerminalSendsNothing) {
    WsClient ws;
    Open(ws);
    Type(ws, "echo READY$((1+1))");
    ASSERT_TRUE(ws.ReadUntil("READY2", 15s)) << ws.Output();
    // Let the prompt arrive, then expect silence.
    for (int i = 0; i < 20 && ws.Next(500ms); ++i) {
    }
    size_t count = ws.Messages().size();
    // The server asks for a reply every second meanwhile (ClientAliveInterval): the negative
    // replies keep the connection, and they produce no output.
    EXPECT_FALSE(ws.Next(4000ms).has_value());
    EXPECT_EQ(ws.Messages().size(), count);
    EXPECT_FALSE(ws.Ended());
    Type(ws, "echo AFTER$((2+2))");
    EXPECT_TRUE(ws.ReadUntil("AFTER4", 10s)) << ws.Output();
}

TEST_F(TerminalE2E, BrowserLeavingFirstClosesTheSshSession) {
    const int pid = world_->service.Pid();
    const int threadsBefore = termtest::ThreadCount(pid);
    const int fdsBefore = termtest::FdCount(pid);
    {
        WsClient ws;
        Open(ws);
        Type(ws, "echo UP$((3+4))");
        ASSERT_TRUE(ws.ReadUntil("UP7", 15s)) << ws.Output();
        EXPECT_TRUE(world_->user.HasProcesses());
        ws.Drop();
    }
    EXPECT_TRUE(Eventually([&] { return !world_->user.HasProcesses(); }));
    EXPECT_TRUE(Eventually([&] { return termtest::ThreadCount(pid) <= threadsBefore; }))
        << termtest::ThreadCount(pid) << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(Eventually([&] { return termtest::FdCount(pid) <= fdsBefore; }))
        << termtest::FdCount(pid) << " descriptors, " << fdsBefore << " before";
}

TEST_F(TerminalE2E, WrongPasswordGivesOneMessageThenTheConnectionCloses) {
    WsClient ws;
    ASSERT_EQ(
        ws.Connect(world_->service.Port(), Target(world_->Msg("not-the-password")), world_->cookie),
        "");
    ASSERT_TRUE(ws.ReadToEnd(30s));
    ASSERT_EQ(ws.Messages().size(), 1u);
    EXPECT_TRUE(ws.Messages()[0].text);
    EXPECT_NE(ws.Messages()[0].data.find("unable to authenticate"), std::string::npos)
        << ws.Messages()[0].data;
    EXPECT_NE(ws.EndError(), boost::beast::websocket::error::closed);
}

TEST_F(TerminalE2E, UnreachableServersFailWithinTheDialLimit) {
    // A port with nothing listening is refused at once.
    {
        WsClient ws;
        unsigned short closed = e2e::FreePort();
        ASSERT_EQ(
            ws.Connect(world_->service.Port(),
                       Target(termtest::LoginMsg("u", "p", "127.0.0.1", closed)), world_->cookie),
            "");
        ASSERT_TRUE(ws.ReadToEnd(10s));
        ASSERT_EQ(ws.Messages().size(), 1u);
        EXPECT_EQ(ws.Messages()[0].data,
                  "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
    }
    // A listener whose accept queue is full drops further SYNs: the connect never completes.
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        int port = ntohs(addr.sin_port);
        std::vector<int> fillers;
        for (int i = 0; i < 3; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(s);
        }
        std::this_thread::sleep_for(100ms);
        WsClient ws;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(
            ws.Connect(world_->service.Port(),
                       Target(termtest::LoginMsg("u", "p", "127.0.0.1", port)), world_->cookie),
            "");
        ASSERT_TRUE(ws.ReadToEnd(20s));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(ws.Messages().size(), 1u);
        EXPECT_EQ(ws.Messages()[0].data,
                  "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
        EXPECT_GE(took, 4500ms);
        EXPECT_LT(took, 10s);
        for (int s : fillers) {
            ::close(s);
        }
        ::close(listener);
    }
}

TEST_F(TerminalE2E, FirstHostKeyIsRecordedAndAChangedOneRefused) {
    // A service and a server of their own, so the store starts empty.
    e2e::Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    std::string cookie = e2e::LoginCookie(service.Port());
    termtest::SshServer sshd(world_->user.Name());
    ASSERT_TRUE(sshd.Start("host_one")) << sshd.Log();
    const std::string msg =
        termtest::LoginMsg(world_->user.Name(), world_->user.Password(), "127.0.0.1", sshd.Port());
    const std::string store = service.Work() + "/conf/known_hosts";
    const std::string entry =
        "[127.0.0.1]:" + std::to_string(sshd.Port()) + " " + sshd.PublicKey("host_one") + "\n";
    {
        WsClient ws;
        ASSERT_EQ(ws.Connect(service.Port(), Target(msg), cookie), "");
        Type(ws, "echo OK$((5+5))");
        ASSERT_TRUE(ws.ReadUntil("OK10", 15s)) << ws.Output();
        EXPECT_EQ(e2e::ReadFile(store), entry);
        Type(ws, "exit");
        ASSERT_TRUE(ws.ReadToEnd(10s));
    }
    // Same port, another host key: refused before logging in, and the store is unchanged.
    ASSERT_TRUE(sshd.Start("host_two")) << sshd.Log();
    {
        WsClient ws;
        ASSERT_EQ(ws.Connect(service.Port(), Target(msg), cookie), "");
        ASSERT_TRUE(ws.ReadToEnd(15s));
        ASSERT_EQ(ws.Messages().size(), 1u);
        EXPECT_NE(ws.Messages()[0].data.find("has changed"), std::string::npos)
            << ws.Messages()[0].data;
        EXPECT_EQ(e2e::ReadFile(store), entry);
    }
    // A key of another type under the same name is a change too.
    ASSERT_TRUE(sshd.Start("host_ecdsa")) << sshd.Log();
    {
        WsClient ws;
        ASSERT_EQ(ws.Connect(service.Port(), Target(msg), cookie), "");
        ASSERT_TRUE(ws.ReadToEnd(15s));
        ASSERT_EQ(ws.Messages().size(), 1u);
        EXPECT_NE(ws.Messages()[0].data.find("has changed"), std::string::npos)
            << ws.Messages()[0].data;
        EXPECT_EQ(e2e::ReadFile(store), entry);
    }
    // The recorded key is still accepted.
    ASSERT_TRUE(sshd.Start("host_one")) << sshd.Log();
    {
        WsClient ws;
        ASSERT_EQ(ws.Connect(service.Port(), Target(msg), cookie), "");
        Type(ws, "echo AGAIN$((1+1))");
        EXPECT_TRUE(ws.ReadUntil("AGAIN2", 15s)) << ws.Output();
    }
}

// Answers before the upgrade; none of these needs an SSH server.
TEST(TerminalRequestE2E, RefusedBeforeTheUpgrade) {
    if (e2e::SudoUser().empty()) {
        GTEST_SKIP() << "needs root and useradd for a real login";
    }
    e2e::Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    const std::string cookie = e2e::LoginCookie(service.Port());
    ASSERT_FALSE(cookie.empty());
    const std::string host = "127.0.0.1:" + std::to_string(service.Port());
    const std::map<std::string, std::string> handshake = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Cookie", cookie}};
    auto with = [&](std::map<std::string, std::string> extra) {
        auto h = handshake;
        for (auto& [k, v] : extra) {
            h[k] = v;
        }
        return h;
    };
    const std::string closedPort = std::to_string(e2e::FreePort());
    const std::string good = termtest::LoginMsg("u", "p", "127.0.0.1", std::stoi(closedPort));
    const std::string noPassword = termtest::Base64(R"({"ipaddress":"127.0.0.1"})");
    struct Case {
        std::string what;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
        std::string body;  // exact, when not empty
    };
    const std::vector<Case> cases = {
        {"no login",
         Target(good),
         {{"Connection", "Upgrade"}},
         401,
         R"({"code":0,"message":"未登录"})"},
        {"no msg", "/api/webssh/ws", handshake, 500,
         api::ErrorDocument(500, "unexpected end of JSON input")},
        {"bad base64", Target("%25%25"), handshake, 500,
         api::ErrorDocument(500, "illegal base64 data at input byte 0")},
        {"no password", Target(noPassword), handshake, 400,
         api::ErrorDocument(400, "IP地址或密码不能为空")},
        {"not a handshake", Target(good), {{"Cookie", cookie}}, 400, ""},
        {"other origin", Target(good), with({{"Origin", "http://example.com"}}), 403, ""},
        {"other port", Target(good), with({{"Origin", "http://127.0.0.1:1"}}), 403, ""},
    };
    for (const auto& c : cases) {
        e2e::Response r = e2e::Request(service.Port(), "GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
    }
    // A same-origin handshake (any letter case) is accepted and reaches the SSH dial.
    WsClient ws;
    ASSERT_EQ(ws.Connect(service.Port(), Target(good), cookie, "http://" + host), "");
    ASSERT_TRUE(ws.ReadToEnd(10s));
    ASSERT_EQ(ws.Messages().size(), 1u);
    EXPECT_NE(ws.Messages()[0].data.find("connection refused"), std::string::npos);
}

}  // namespace
