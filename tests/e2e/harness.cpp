/*
 * Runs the service binary end to end and talks to it over loopback. Service builds a temporary
 * work directory with fixture shell scripts and a settings file, spawns the binary there with
 * posix_spawn, and polls until its port accepts connections. Stop, Terminate or the destructor
 * then signals and reaps it. Request sends one HTTP/1.1 request per fresh connection with Beast
 * and stores header names in lower case. SudoUser creates an account once per process, which a
 * gtest global environment deletes after all tests, and LoginCookie logs in with it.
 */
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The current environment, passed on to spawned shells and children.
extern char** environ;

namespace bh = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace e2e {

// Lower-cases the name because Request stores keys in lower case, so lookups ignore case; a
// missing header gives "".
std::string Response::Header(const std::string& name) const {
    std::string lower;
    for (char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
}

Response Request(unsigned short port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers, const std::string& body) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // 11 selects HTTP/1.1.
    bh::request<bh::string_body> req{bh::string_to_verb(method), target, 11};
    req.set(bh::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) {
        req.set(k, v);
    }
    // A POST always gets a Content-Length, even with an empty body (prepare_payload then sets it
    // to 0).
    if (!body.empty() || method == "POST") {
        req.body() = body;
        req.prepare_payload();
    }
    // Asks the server to close after answering, so the read can end at end of stream.
    req.keep_alive(false);
    bh::write(socket, req);
    boost::beast::flat_buffer buffer;
    bh::response_parser<bh::string_body> parser;
    // 64 << 20 caps the response body at 64 MiB.
    parser.body_limit(64 << 20);
    // A HEAD answer may announce a length without sending a body; skip stops the parser from
    // waiting for one.
    if (method == "HEAD") {
        parser.skip(true);
    }
    boost::system::error_code ec;
    bh::read(socket, buffer, parser, ec);
    Response out;
    // Any read error other than end of stream yields a Response with status 0 and no headers or
    // body.
    if (ec && ec != bh::error::end_of_stream) {
        return out;
    }
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Repeated fields are joined with newlines, so two Set-Cookie values "a=1" and "b=2"
        // become "a=1\nb=2".
        auto& slot = out.headers[name];
        slot = slot.empty() ? std::string(f.value()) : slot + "\n" + std::string(f.value());
    }
    out.body = std::move(res.body());
    return out;
}

// Binds port 0 so the OS picks a port, then releases it when the acceptor goes out of scope.
unsigned short FreePort() {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns -1 when bash cannot be spawned or is ended by a signal.
int Shell(const std::string& script) {
    pid_t pid = 0;
    std::vector<std::string> args = {"/bin/bash", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// As a gtest global environment, its TearDown runs once after every test has finished.
class AccountEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!name.empty()) {
            Shell("userdel " + name + " >/dev/null 2>&1");
        }
    }
    std::string name;
    bool tried = false;
};

// Registered during static initialisation; gtest takes ownership of the object.
AccountEnvironment* gAccounts =
    static_cast<AccountEnvironment*>(::testing::AddGlobalTestEnvironment(new AccountEnvironment));

}  // namespace

const std::string& SudoUser() {
    // tried makes the attempt happen at most once per process, so a failed attempt keeps returning
    // "".
    if (!gAccounts->tried) {
        gAccounts->tried = true;
        if (::geteuid() == 0 && Shell("command -v useradd >/dev/null") == 0) {
            // The pid keeps names distinct between test processes running at once.
            std::string name = "kse2e" + std::to_string(::getpid());
            if (Shell("useradd -M -G sudo " + name + " && echo '" + name + ":" + kSudoPassword +
                      "' | chpasswd -c SHA512") == 0) {
                gAccounts->name = name;
            }
        }
    }
    return gAccounts->name;
}

std::string LoginCookie(unsigned short port) {
    if (SudoUser().empty()) {
        return "";
    }
    std::string body =
        R"({"username":")" + SudoUser() + R"(","password":")" + kSudoPassword + R"("})";
    Response r = Request(port, "POST", "/api/user/login", {}, body);
    std::string header = r.Header("Set-Cookie");
    // Success is judged by the exact response body, not the status.
    if (r.body != R"({"code":1,"message":"登录成功"})") {
        return "";
    }
    // Keeps only the part before the first ';', e.g. "mysession=abc; Path=/" becomes
    // "mysession=abc"; with no ';' the whole header is kept.
    return header.substr(0, header.find(';'));
}

Service::Service(const std::string& extraSettings) {
    port_ = FreePort();
    std::string src = KS_SOURCE_DIR;
    Shell("set -e; cd '" + work_.Path() + "'; mkdir -p conf dist device; source '" + src +
          "/scripts/fixtures/device.sh'; source '" + src +
          "/scripts/fixtures/camera.sh'; make_device_identity device; "
          "make_camera_fixture device conf");
    // extraSettings is appended verbatim after DeviceRoot, so each of its lines needs its own
    // trailing newline.
    WriteFile(work_.Path() + "/conf/settings.cfg",
              "ListenAddress=127.0.0.1:" + std::to_string(port_) + "\nDeviceRoot=" + work_.Path() +
                  "/device\n" + extraSettings);
}

Service::~Service() {
    Stop();
}

bool Service::Start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Runs the binary inside the work directory so relative paths such as conf/ resolve there.
    posix_spawn_file_actions_addchdir_np(&fa, work_.Path().c_str());
    // stdin reads /dev/null, and stdout and stderr are appended to logs that Stdout() and Stderr()
    // read back.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = work_.Path() + "/stdout.log", err = work_.Path() + "/stderr.log";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = launcher_;
    args.push_back(KS_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The inherited PATH is dropped only when a prefix will replace it.
        if (pathPrefix_.empty() || std::string_view(*e).substr(0, 5) != "PATH=") {
            env.emplace_back(*e);
        }
    }
    if (!pathPrefix_.empty()) {
        const char* path = std::getenv("PATH");
        // pathPrefix_ ends in ':', so PrependPath("/a") then PrependPath("/b") gives "PATH=/b:/a:"
        // followed by the old PATH.
        env.push_back("PATH=" + pathPrefix_ + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // Without a launcher argv[0] is the binary's own path; a launcher name such as "unshare" is
    // looked up on PATH by posix_spawnp.
    int rc = args.size() == 1 ? posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data())
                              : posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    pid_ = pid;
    // Tries to connect every 20 ms for up to 20 s. On timeout pid_ stays set, so Stop can still
    // kill the process.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        net::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) {
            return true;
        }
        int status = 0;
        // WNOHANG reaps a child that has already exited, so a crash at start-up fails fast instead
        // of waiting out the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Service::Terminate(std::chrono::milliseconds limit) {
    // Returns -1 when nothing is running.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // Past the limit the process is killed and reaped, and -1 is reported.
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // Death by a signal also reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Service::Stop() {
    if (pid_ > 0) {
        // A launcher such as unshare ignores SIGTERM; killing it takes its child along
        // (--kill-child).
        ::kill(pid_, launcher_.empty() ? SIGTERM : SIGKILL);
        // The blocking reap leaves no zombie, and resetting pid_ makes repeated calls do nothing.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string Service::Stdout() const {
    return ReadFile(work_.Path() + "/stdout.log");
}
std::string Service::Stderr() const {
    return ReadFile(work_.Path() + "/stderr.log");
}

// program must be a path, since posix_spawn does no PATH search; on failure pid_ stays -1 and the
// destructor does nothing.
Child::Child(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
}

// Waits for exit without any time limit.
Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace e2e
