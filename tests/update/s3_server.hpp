#pragma once
// A small S3-compatible listing server on a loopback port for the tests. It checks AWS
// Signature Version 4 the way S3 does (canonical URI, canonical query rebuilt from the
// request, the signed headers, the payload hash header) and answers ListObjects for one
// bucket from an in-memory key list, one page at most.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace s3test {

class Server {
  public:
    Server(std::string accessKey, std::string secret, std::string bucket,
           std::vector<std::string> keys, size_t pageSize = 1000);
    ~Server();
    unsigned short Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // The last Authorization header and request target seen.
    std::string LastTarget() const;
    int Requests() const { return requests_; }

  private:
    void Serve();
    std::string accessKey_, secret_, bucket_;
    std::vector<std::string> keys_;
    size_t pageSize_;
    unsigned short port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::string lastTarget_;
    std::thread thread_;
};

// HMAC-SHA-256 and SHA-256 helpers (hex output where named so).
std::string Sha256Hex(const std::string& data);
std::string HmacSha256(const std::string& key, const std::string& data);
std::string Hex(const std::string& bytes);

}  // namespace s3test
