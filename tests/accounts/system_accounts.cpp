/*
 * Creates throwaway Linux accounts for the account tests and removes them when the test program
 * ends. Get builds them once under a mutex and caches either the accounts or the failure text;
 * missing root or missing tools mark the tests as skippable. Create runs groupadd, useradd,
 * chpasswd and usermod through Run and RunOnce (posix_spawn, no shell), edits /etc/passwd directly
 * with SetPasswdField, and checks the resulting shadow prefixes. The Cleanup environment holds the
 * same object and calls RemoveAll after all tests; names carry the pid and two random letters.
 */
#include "system_accounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <shadow.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kstest {
namespace {

// The account tools live in sbin, which a test's PATH may lack.
std::string FindTool(const std::string& name) {
    // PATH is searched first, then the fixed directories. Empty entries are skipped rather than
    // read as the current directory.
    std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
    if (const char* path = std::getenv("PATH")) {
        dirs = std::string(path) + ":" + dirs;
    }
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

struct ToolResult {
    int status = -1;
    std::string err;
};

// Runs a tool without a shell, feeding input on its standard input; its standard error is
// kept for the failure message.
ToolResult RunOnce(const std::vector<std::string>& argv, const std::string& input) {
    ToolResult result;
    std::string tool = FindTool(argv[0]);
    if (tool.empty()) {
        result.err = argv[0] + " not found";
        return result;
    }
    // Both pipes are close-on-exec, so only the dup2 copies reach the child; otherwise the tool
    // could hold its own stdin write end and never see the end of input.
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Standard output goes to /dev/null, since nothing reads it and a full pipe would stall the
    // tool.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args[0] = tool.data();
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so reading the error pipe stops once the tool exits.
    close(in[0]);
    close(err[1]);
    if (rc == 0) {
        // The input is a line or two: it fits the pipe, so writing first cannot block.
        if (!input.empty()) {
            (void)!write(in[1], input.data(), input.size());
        }
    }
    // Closing the write end gives the tool end of input, which chpasswd waits for.
    close(in[1]);
    char buf[512];
    // All of standard error is read before waitpid, so a tool writing more than a pipe holds
    // cannot block while the parent waits.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) {
        result.err.append(buf, n);
    }
    close(err[0]);
    if (rc != 0) {
        result.err = "cannot start " + tool;
        return result;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// Other test programs may edit the account files at the same moment: a tool that could not
// take the files' lock is retried a few times.
bool Run(const std::vector<std::string>& argv, std::string* why, const std::string& input = "") {
    ToolResult result;
    // Makes up to 10 attempts 300 ms apart, retrying only while standard error mentions "lock".
    // Any other failure stops at once, and why gets the command, status and error text of the last
    // attempt.
    for (int attempt = 0; attempt < 10; ++attempt) {
        result = RunOnce(argv, input);
        if (result.status == 0) {
            return true;
        }
        if (result.err.find("lock") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string command;
    for (const auto& a : argv) {
        command += a + " ";
    }
    *why = command + "failed (" + std::to_string(result.status) + "): " + result.err;
    return false;
}

std::string ShadowHash(const std::string& name) {
    spwd* sp = getspnam(name.c_str());  // only the creating thread calls this
    return sp != nullptr && sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
}

// Sets the password field of name's line in /etc/passwd, under the account files' lock
// (the same one useradd takes), replacing the file by rename.
bool SetPasswdField(const std::string& name, const std::string& field, std::string* why) {
    // The whole rewrite happens under lckpwdf, which is released on every path after it succeeds.
    if (lckpwdf() != 0) {
        *why = "cannot lock the account files";
        return false;
    }
    bool done = false;
    std::ifstream in("/etc/passwd");
    std::string text, line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        // The first field must equal name exactly, so "ab" does not match the line of "abc". The
        // text between the first and second colon is then replaced.
        if (colon != std::string::npos && line.compare(0, colon, name) == 0 &&
            colon == name.size()) {
            size_t next = line.find(':', colon + 1);
            if (next != std::string::npos) {
                line = line.substr(0, colon + 1) + field + line.substr(next);
                done = true;
            }
        }
        text += line + "\n";
    }
    in.close();
    // The temp file sits in /etc beside the target, so rename replaces /etc/passwd in one step. An
    // unknown name leaves done false and the file untouched.
    std::string temp = "/etc/passwd.kstest-" + std::to_string(getpid());
    if (done) {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        out.close();
        done = out.good() && chmod(temp.c_str(), 0644) == 0 &&
               std::rename(temp.c_str(), "/etc/passwd") == 0;
        if (!done) {
            std::remove(temp.c_str());
        }
    }
    ulckpwdf();
    if (!done) {
        *why = "cannot set the password field of " + name;
    }
    return done;
}

class Cleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        if (owned) {
            owned->RemoveAll();
        }
    }
    SystemAccounts* owned = nullptr;
};

// Registered during static initialisation; gtest owns the object and runs TearDown after the last
// test.
Cleanup* cleanup = static_cast<Cleanup*>(::testing::AddGlobalTestEnvironment(new Cleanup));

}  // namespace

SystemAccounts* SystemAccounts::Get(std::string* why, bool* skip) {
    static std::mutex mutex;  // guards the one-time creation below
    static SystemAccounts* accounts = nullptr;
    static std::string failure;
    static bool unavailable = false;
    std::lock_guard lock(mutex);
    // Creation is tried only once: a recorded failure is returned on every later call without
    // retrying. Root is checked before the tools, and only the first problem is kept. unavailable
    // is set by these checks but not by a failed Create.
    if (accounts == nullptr && failure.empty()) {
        if (geteuid() != 0) {
            unavailable = true;
            failure = "needs root to create and remove Linux accounts";
        }
        for (const char* tool :
             {"useradd", "userdel", "usermod", "chpasswd", "groupadd", "groupdel"}) {
            if (failure.empty() && FindTool(tool).empty()) {
                unavailable = true;
                failure = std::string(tool) + " is not installed";
            }
        }
        if (failure.empty()) {
            auto* made = new SystemAccounts;
            // owned is set before Create so that teardown also reaches a half-built set. After a
            // failed Create, RemoveAll has already emptied it, so the second run finds nothing to
            // delete.
            cleanup->owned = made;
            if (made->Create(&failure)) {
                accounts = made;
            } else {
                made->RemoveAll();
            }
        }
    }
    *why = failure;
    *skip = unavailable;
    return accounts;
}

const TestAccount& SystemAccounts::operator[](std::string_view role) const {
    auto it = accounts_.find(role);
    if (it == accounts_.end()) {
        std::abort();  // a typo in a test
    }
    return it->second;
}

bool SystemAccounts::Create(std::string* why) {
    std::mt19937 random(std::random_device{}());
    // Example: for pid 4242 the suffix could be "4242qk", giving names like "kstestsup4242qk".
    suffix_ = std::to_string(getpid()) + static_cast<char>('a' + random() % 26) +
              static_cast<char>('a' + random() % 26);
    // missing_ is never created. prefixGroup_ begins with "sudo" for the prefix membership case.
    missing_ = "kstestnone" + suffix_;
    prefixGroup_ = "sudokstest" + suffix_;
    if (!Run({"groupadd", prefixGroup_}, why)) {
        return false;
    }
    // Set right away so that RemoveAll deletes the group even if a later step fails.
    prefixGroupMade_ = true;

    // role -> useradd options, chpasswd method ("" = no password set)
    struct Plan {
        std::string role;
        std::vector<std::string> options;
        std::string method;
    };
    const std::vector<Plan> plans = {
        {"sup", {"-G", "sudo"}, "SHA512"},
        {"prim", {"-g", "sudo"}, "YESCRYPT"},
        {"lock", {"-G", "sudo"}, "SHA512"},
        {"nopw", {"-G", "sudo"}, ""},
        {"star", {"-G", "sudo"}, ""},
        {"empty", {"-G", "sudo"}, ""},
        {"at", {"-G", "sudo"}, ""},
        {"pstar", {"-G", "sudo"}, "SHA512"},
        {"phash", {"-G", "sudo"}, "SHA512"},
        {"pempty", {"-G", "sudo"}, "SHA512"},
        {"pind", {"-G", "sudo"}, "SHA512"},
        {"pindx", {"-G", "sudo"}, "SHA512"},
        {"sudo", {}, "SHA512"},
        {"pre", {"-G", prefixGroup_}, "SHA512"},
    };
    for (const auto& plan : plans) {
        TestAccount account{"kstest" + plan.role + suffix_, ""};
        std::vector<std::string> argv = {"useradd", "-M", "-s", "/usr/sbin/nologin"};
        argv.insert(argv.end(), plan.options.begin(), plan.options.end());
        argv.push_back(account.name);
        if (!Run(argv, why)) {
            return false;
        }
        // Recorded before the password step, so a later failure still gets this account removed.
        accounts_[plan.role] = account;
        if (!plan.method.empty()) {
            std::string password = "Pw " + plan.role + "-ks!" + suffix_;
            if (!Run({"chpasswd", "-c", plan.method}, why, account.name + ":" + password + "\n")) {
                return false;
            }
            accounts_[plan.role].password = password;
        }
    }

    auto name = [&](const char* role) { return accounts_[role].name; };
    // The chain stops at the first failure and leaves that step's message in why. usermod -L puts
    // "!" before the hash, and phash gets its own shadow hash copied into the user database field.
    if (!Run({"usermod", "-L", name("lock")}, why) ||
        !Run({"usermod", "-p", "*", name("star")}, why) ||
        !Run({"usermod", "-p", "", name("empty")}, why) ||
        !Run({"usermod", "-p", "@kstest", name("at")}, why) ||
        !SetPasswdField(name("pstar"), "*", why) ||
        !SetPasswdField(name("phash"), ShadowHash(name("phash")), why) ||
        !SetPasswdField(name("pempty"), "", why) ||
        !SetPasswdField(name("pind"), "##" + name("pind"), why) ||
        !SetPasswdField(name("pindx"), "##" + name("sup"), why)) {
        return false;
    }

    // The tools must have made the hashes the tests rely on.
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"sup", "$6$"}, {"prim", "$y$"}, {"lock", "!$6$"}, {"nopw", "!"}, {"at", "@"}};
    // Only these five roles are checked; rfind at position 0 tests that the hash begins with the
    // prefix.
    for (const auto& [role, prefix] : expected) {
        if (ShadowHash(name(role)).rfind(prefix, 0) != 0) {
            *why = std::string("shadow entry of ") + name(role) + " does not begin with " + prefix;
            return false;
        }
    }
    return true;
}

void SystemAccounts::RemoveAll() {
    std::string ignored;
    // Deletion errors are ignored. The map and the flag are cleared, so a second call does
    // nothing.
    for (const auto& [role, account] : accounts_) {
        Run({"userdel", "-r", account.name}, &ignored);
    }
    accounts_.clear();
    if (prefixGroupMade_) {
        Run({"groupdel", prefixGroup_}, &ignored);
    }
    prefixGroupMade_ = false;
}

}  // namespace kstest
