#pragma once
// A stand-in for the maker's cloud: a real TLS server on a loopback port, with a certificate
// issued by a test CA made for the test (openssl command line). It records each request and
// answers as told.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class TlsCloud {
  public:
    enum class Mode {
        Answer,  // status and body as set
        CloseWithoutAnswer,
        Hang,  // reads the request, then says nothing until the test ends
    };
    struct Received {
        std::string method;
        std::string target;
        std::string contentType;
        std::string body;
    };

    // Makes the CA and the server certificate (for 127.0.0.1) in dir, then serves.
    explicit TlsCloud(const std::string& dir);
    ~TlsCloud();
    TlsCloud(const TlsCloud&) = delete;
    TlsCloud& operator=(const TlsCloud&) = delete;

    bool Ok() const { return port_ != 0; }
    unsigned short Port() const { return port_; }
    std::string Address() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The test CA's certificate, for the client's trust store.
    const std::string& CaFile() const { return caFile_; }

    void Set(Mode mode, int status = 200, std::string body = {});
    std::vector<Received> Requests() const;

  private:
    void Serve();

    std::string caFile_, certFile_, keyFile_;
    unsigned short port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connectionFd_{-1};
    mutable std::mutex mutex_;  // guards mode_, status_, body_, received_
    std::condition_variable stopped_;
    Mode mode_ = Mode::Answer;
    int status_ = 200;
    std::string body_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace e2e
