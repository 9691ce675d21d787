#pragma once
// Fixtures of the terminal tests: a real OpenSSH server on a loopback port with its own host
// key and configuration, a real Linux account for the shell, and a WebSocket client.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace termtest {

std::string Base64(const std::string& in);
// The msg query value (base64, percent-encoded) of the login data.
std::string LoginMsg(const std::string& user, const std::string& password, const std::string& ip,
                     int port);
bool ValidUtf8(const std::string& s);

// Why the real-server tests cannot run here ("" when they can).
std::string SshSkipReason();

// A Linux account with a login shell, removed on destruction.
class TestUser {
  public:
    TestUser();
    ~TestUser();
    bool Ok() const { return ok_; }
    const std::string& Name() const { return name_; }
    const std::string& Password() const { return password_; }
    // Whether any process runs under the account.
    bool HasProcesses() const;

  private:
    std::string name_;
    std::string password_;
    bool ok_ = false;
};

// /usr/sbin/sshd -D on 127.0.0.1:Port() with host keys made for it; stopped on destruction.
class SshServer {
  public:
    explicit SshServer(const std::string& allowUser);
    ~SshServer();
    // Starts with the host key of that name (made on first use: ECDSA when the name says "ecdsa",
    // otherwise Ed25519); bounded wait until it listens.
    bool Start(const std::string& keyName);
    void Stop();
    unsigned short Port() const { return port_; }
    // The public key's type and base64 text ("ssh-ed25519 AAAA...").
    std::string PublicKey(const std::string& keyName) const;
    std::string Log() const;

  private:
    testutil::TempDir dir_{"ks-sshd-"};
    std::string allowUser_;
    unsigned short port_ = 0;
    int pid_ = -1;
};

struct Message {
    bool text = false;
    std::string data;
};

// The browser side: a Beast WebSocket client. Reads are waited for with a deadline; a read that
// outlives its deadline stays pending and is picked up by the next call.
class WsClient {
  public:
    WsClient();
    ~WsClient();
    // Upgrades GET target on 127.0.0.1:port; error text on failure.
    std::string Connect(unsigned short port, const std::string& target, const std::string& cookie,
                        const std::string& origin = "");
    // The next message; nullopt when none came within timeout or the connection ended
    // (Ended() tells which).
    std::optional<Message> Next(std::chrono::milliseconds timeout);
    bool Ended() const { return ended_; }
    const boost::system::error_code& EndError() const { return endError_; }
    // Reads text until the gathered output holds needle (or the timeout passes); every message
    // is kept in Messages().
    bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
    // Reads until the connection ends (bounded).
    bool ReadToEnd(std::chrono::milliseconds timeout);
    void Send(const std::string& data, bool text = true);
    // Drops the TCP connection without a close frame.
    void Drop();
    const std::vector<Message>& Messages() const { return messages_; }
    // Whether Next keeps the messages it returns (benchmarks stream too much to keep).
    void KeepMessages(bool keep) { keep_ = keep; }
    std::string Output() const;

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    bool readDone_ = false;
    boost::system::error_code readError_;
    bool ended_ = false;
    boost::system::error_code endError_;
    std::vector<Message> messages_;
    bool keep_ = true;
};

// Threads (pooled connection workers aside) and open descriptors of a process, from /proc.
int ThreadCount(int pid);
int FdCount(int pid);

}  // namespace termtest
