// What systemd and the package see of the binary: `--version` gives the version of the
// Debian changelog, and under Type=notify the service says READY=1 once its port accepts
// connections and STOPPING=1 when a stop signal arrives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/harness.hpp"

namespace {

// Standard output of a fixed command line of the test.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// The version of the first entry of debian/changelog, read apart from the build's own reading.
std::string ChangelogVersion() {
    const std::string changelog = std::string(KS_SOURCE_DIR) + "/debian/changelog";
    if (std::string v = Output("dpkg-parsechangelog -l '" + changelog + "' -S Version 2>/dev/null");
        !v.empty()) {
        return v;
    }
    const std::string first = e2e::ReadFile(changelog).substr(0, 200);
    const size_t open = first.find('(');
    const size_t close = first.find(')');
    return open < close && close != std::string::npos
               ? first.substr(open + 1, close - open - 1) + "\n"
               : std::string();
}

TEST(PackageVersion, VersionOptionPrintsTheChangelogVersion) {
    const std::string version = ChangelogVersion();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(Output(std::string("'") + KS_BINARY + "' --version"),
              "kestal-zozurizadaz " + version);
}

// A datagram socket in the role of systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        socklen_t length = sizeof addr;
        if (path.starts_with("@")) {
            addr.sun_path[0] = '\0';  // abstract: the name is exactly the bytes that follow
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        }
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool bound() const { return bound_; }

    // The next message, or "" when none comes within 15 s (emulated builds start slowly).
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1) {
            return "";
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SystemdNotify, ReadyOnceListeningAndStoppingOnSigterm) {
    // systemd names a socket path; an abstract name ("@...") is the protocol's other form.
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        e2e::Service service;
        const std::string name = abstract ? "@ks-notify-test-" + std::to_string(::getpid())
                                          : service.Work() + "/notify.sock";
        NotifySocket notify(name);
        ASSERT_TRUE(notify.bound());
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        const bool started = service.Start();
        ::unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(started) << service.Stderr();

        const std::string ready = notify.Next();
        EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
        EXPECT_NE(ready.find("STATUS=Listening on 127.0.0.1:" + std::to_string(service.Port())),
                  std::string::npos)
            << ready;
        // Ready means the port answers.
        EXPECT_EQ(e2e::Request(service.Port(), "GET", "/api/user/check").status, 200);

        EXPECT_EQ(service.Terminate(std::chrono::seconds(20)), 0);
        EXPECT_EQ(notify.Next(), "STOPPING=1");
    }
}

}  // namespace
