#pragma once
// Test helpers: a real Unix-socket daemon stand-in that records the exact bytes it receives
// and answers as told, a device root and working directory per test, and capture of the
// diagnostics written to std::cout.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/reply.hpp"
#include "support/temp_dir.hpp"

namespace camera_test {

// What the peer does after it has read the request.
enum class Act {
    Reply,              // send the reply bytes at once
    CloseWithoutReply,  // close the connection
    ReplyAfterHangup,   // wait until the client hangs up, then try to send the reply
};

// Accepts one connection on `path`, reads until `expect` bytes (or end of file), then acts.
// It keeps its descriptors and thread until destroyed, so a test can count the client's.
// Every wait is bounded (a few seconds).
class Peer {
  public:
    Peer(std::string path, size_t expect, Act act, std::vector<uint8_t> reply = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The bytes read from the client (waits until the peer has read them).
    std::vector<uint8_t> Received();
    // True once the peer has seen the client hang up (ReplyAfterHangup only).
    bool WaitHangup();
    bool Accepted();

  private:
    void Run();
    // Waits until fd is readable; false on time-out or when the peer is being destroyed.
    bool WaitReadable(int fd);

    std::string path_;
    size_t expect_;
    Act act_;
    std::vector<uint8_t> reply_;
    int listenFd_ = -1;
    int stopFd_ = -1;   // signalled by the destructor to end every wait at once
    std::mutex mutex_;  // guards received_, readDone_, hangup_, acted_, accepted_, released_
    std::condition_variable changed_;
    std::vector<uint8_t> received_;
    bool accepted_ = false;
    bool readDone_ = false;
    bool hangup_ = false;
    bool acted_ = false;
    bool released_ = false;
    std::thread thread_;
};

// A fresh device root (common::SetDeviceRoot) and working directory for one test; both are
// removed and the previous working directory restored afterwards.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    const std::filesystem::path& Root() const { return root_; }
    const std::filesystem::path& Work() const { return work_; }
    // Writes a file under the device root ("/opt/x" -> <root>/opt/x), creating folders.
    void WriteDevice(const std::string& absolutePath, const std::string& content) const;
    std::string ReadDevice(const std::string& absolutePath) const;
    // Writes a file under the working directory.
    void WriteWork(const std::string& relativePath, const std::string& content) const;
    std::string Device(const std::string& absolutePath) const;

  private:
    testutil::TempDir base_;  // removed last, after the working directory is left
    std::filesystem::path root_;
    std::filesystem::path work_;
    std::filesystem::path previousDir_;
};

// Redirects std::cout into a string while alive.
class CoutCapture {
  public:
    CoutCapture();
    ~CoutCapture();
    std::string Text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    std::streambuf* previous_;
};

// Entries of /proc/self/task and /proc/self/fd.
size_t ThreadCount();
// The thread count once it is back to expected, or after 2 s: a joined thread may still be
// listed for a moment while the kernel finishes its exit.
size_t ThreadCountSettledAt(size_t expected);
size_t DescriptorCount();

// Little-endian 32-bit words as bytes.
std::vector<uint8_t> Words(std::initializer_list<int32_t> words);

// A reply's body read back as the envelope {"code","data","message"}; code -1 when the body
// is not one.
struct EnvelopeParts {
    int code = -1;
    std::string message;
    std::optional<nlohmann::ordered_json> data;
};
EnvelopeParts ReadEnvelope(const api::Reply& reply);

}  // namespace camera_test
