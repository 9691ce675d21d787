#pragma once
// End-to-end harness: runs the real service binary in a temporary working directory against
// a fixture device tree, and talks to it over loopback.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace e2e {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string Header(const std::string& name) const;
};

// One request on a fresh connection to 127.0.0.1:port.
Response Request(unsigned short port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {},
                 const std::string& body = {});

unsigned short FreePort();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Runs a shell snippet (test set-up only: fixture scripts, useradd); returns its exit status.
int Shell(const std::string& script);

// A real Linux account in the group "sudo" for logins, made once per test process (unique
// name) and removed when the process ends. Empty when it cannot be made (not root).
const std::string& SudoUser();
inline constexpr const char* kSudoPassword = "Corr3ct-Horse";
// Logs in with SudoUser() and returns the "mysession=..." cookie ("" on failure).
std::string LoginCookie(unsigned short port);

class Service {
  public:
    // Creates work/{conf,dist,device}, the device fixture (identity + camera fixtures of
    // scripts/fixtures), conf/settings.cfg; extraSettings lines are appended.
    explicit Service(const std::string& extraSettings = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Before Start: directories put first in the service's PATH, and a launcher the binary
    // runs under (for example {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"}).
    void PrependPath(const std::string& dir) { pathPrefix_ = dir + ":" + pathPrefix_; }
    void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Starts the binary and waits (bounded) until it accepts connections.
    bool Start();
    void Stop();
    // Sends SIGTERM and waits up to `limit`: the exit status (-1 when it had to be killed or
    // did not exit normally).
    int Terminate(std::chrono::milliseconds limit);
    unsigned short Port() const { return port_; }
    int Pid() const { return pid_; }
    const std::string& Work() const { return work_.Path(); }
    std::string Device() const { return work_.Path() + "/device"; }
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    testutil::TempDir work_{"ks-e2e-"};
    unsigned short port_ = 0;
    int pid_ = -1;
    std::string pathPrefix_;
    std::vector<std::string> launcher_;
};

// A process started from the build (demo daemons); killed and reaped on destruction.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    int Pid() const { return pid_; }

  private:
    int pid_ = -1;
};

}  // namespace e2e
