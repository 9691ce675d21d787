#pragma once
// The SSH side of the browser terminal: the login data decoded from the request, an SSH
// connection with password authentication and a known-hosts check, a pseudo-terminal with an
// interactive shell, and the bridge that copies data both ways between the shell and the
// WebSocket until one side ends.
#include <libssh2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/context.hpp"

namespace terminal {

// Where the host keys of the servers seen so far are kept, relative to the working directory
// (OpenSSH known_hosts format, one "[host]:port" entry per server).
inline constexpr const char* kKnownHostsFile = "conf/known_hosts";
// The closing notice sent when the shell side ends: red "已经关闭连接!", then attributes reset.
inline constexpr std::string_view kClosingNotice = "\x1b[31m已经关闭连接!\x1b[0m";

// One browser terminal: login data, then the handles that GenerateClient and RequestTerminal
// open. Move-only; whatever is still open is closed on destruction.
class SSHClient {
  public:
    std::string Username = "root";
    std::string Password;
    std::string IpAddress;
    int64_t Port = 22;

    // Open handles. Session is a session channel that carries nothing (it is only closed at
    // the end); channel carries the pseudo-terminal, the shell and all terminal data.
    LIBSSH2_SESSION* Client = nullptr;
    LIBSSH2_CHANNEL* Session = nullptr;
    LIBSSH2_CHANNEL* channel = nullptr;

    SSHClient() = default;
    ~SSHClient();
    SSHClient(SSHClient&& other) noexcept;
    SSHClient& operator=(SSHClient&& other) noexcept;
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    // Dials IpAddress:Port (TCP connect with name lookup within 5 seconds), runs the SSH
    // handshake with the cipher preference, checks the host key against kKnownHostsFile
    // (records a first key, refuses a changed one) and logs in with the password.
    common::Status GenerateClient();
    // Opens the sessions, asks for an "xterm" pseudo-terminal of cols x rows (8 pixels per
    // cell) and a shell, both with want-reply.
    common::Status RequestTerminal(uint32_t cols, uint32_t rows);
    // Hands the client and the WebSocket to a bridge thread and returns at once. On failure
    // both are closed.
    common::Status Connect(std::unique_ptr<http::WebSocketConnection> ws);

    // Closes the channels, the SSH connection and its socket (each wait at most 2 seconds).
    void Close();
    // The socket of the SSH connection (-1 when not connected); ownership goes to the caller.
    int ReleaseSocket();
    int Socket() const { return socket_; }

  private:
    int socket_ = -1;
};

// Decodes the request's msg: standard base64 with padding, then one JSON object read
// leniently into a record that starts with Username "root" and Port 22.
common::Result<SSHClient> DecodedMsgToSSHClient(std::string_view msg);

// The encoded terminal modes of the pseudo-terminal request (RFC 4254, section 8): ECHO 1,
// TTY_OP_ISPEED 14400, TTY_OP_OSPEED 14400, TTY_OP_END; 16 bytes.
std::string TerminalModes();

// The timestamped diagnostic line of the terminal on standard error.
void LogLine(std::string_view text);

}  // namespace terminal
