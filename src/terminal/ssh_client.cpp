#include "terminal/ssh_client.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/lenient_json.hpp"
#include "common/base64.hpp"
#include "common/dial.hpp"
#include "http/util.hpp"
#include "terminal/bridge.hpp"
#include "terminal/known_hosts.hpp"

template <>
struct api::Fields<terminal::SSHClient> {
    static constexpr auto kList =
        std::make_tuple(api::Field("username", &terminal::SSHClient::Username),
                        api::Field("password", &terminal::SSHClient::Password),
                        api::Field("ipaddress", &terminal::SSHClient::IpAddress),
                        api::Field("port", &terminal::SSHClient::Port));
};

namespace terminal {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
// Each wait of the SSH handshake and login: a server that accepts the connection and then
// stays silent must not hold the request for ever.
constexpr long kHandshakeWaitMs = 30'000;
// Each wait while closing (the goodbye packets to a server that may be gone).
constexpr long kCloseWaitMs = 2'000;

// Offered ciphers, in order of preference; those libssh2 lacks are left out.
constexpr const char* kCipherPreference[] = {
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
    "arcfour256", "arcfour128", "aes128-cbc", "3des-cbc",
    "aes192-cbc", "aes256-cbc",
};

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

std::string LastError(LIBSSH2_SESSION* session) {
    char* text = nullptr;
    libssh2_session_last_error(session, &text, nullptr, 0);
    return text != nullptr && *text != '\0' ? text : "unknown error";
}

// Standard alphabet with "=" padding (line breaks ignored, as decoders of this alphabet do).
common::Result<std::string> DecodeBase64(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    std::vector<size_t> offsets;  // input offset of each kept character, for error texts
    offsets.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            clean += text[i];
            offsets.push_back(i);
        }
    }
    auto illegal = [&](size_t at) {
        size_t offset = at < offsets.size() ? offsets[at] : text.size();
        return common::Fail("illegal base64 data at input byte " + std::to_string(offset));
    };
    size_t padding = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
        char c = clean[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
        if (c == '=') {
            // Padding only in the last two places of the last group.
            if (i % 4 < 2 || (i % 4 == 2 && (i + 1 >= clean.size() || clean[i + 1] != '='))) {
                return illegal(i);
            }
            ++padding;
        } else if (!alpha || padding > 0) {
            return illegal(i);
        }
    }
    if (clean.size() % 4 != 0) {
        return illegal(clean.size());
    }
    auto out = common::Base64Decode(clean, common::Base64Alphabet::Standard);
    if (!out) {
        return illegal(0);
    }
    return std::move(*out);
}

// The whole text as one JSON value (nothing but white space may follow it).
common::Result<nlohmann::json> ParseWholeJson(std::string_view text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        if (e.byte > text.size()) {
            return common::Fail("unexpected end of JSON input");
        }
        size_t at = e.byte > 0 ? e.byte - 1 : 0;
        std::string shown = at < text.size() ? std::string(1, text[at]) : std::string();
        return common::Fail("invalid character '" + shown + "' in JSON input at offset " +
                            std::to_string(at));
    }
    return value;
}

// The cipher preference as a comma-separated list of what libssh2 implements.
std::string CipherList(LIBSSH2_SESSION* session) {
    const char** algs = nullptr;
    int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_CRYPT_CS, &algs);
    std::string list;
    for (const char* wanted : kCipherPreference) {
        for (int i = 0; i < count; ++i) {
            if (std::string_view(algs[i]) == wanted) {
                list += list.empty() ? "" : ",";
                list += wanted;
                break;
            }
        }
    }
    if (algs != nullptr) {
        libssh2_free(session, algs);
    }
    return list;
}

}  // namespace

void LogLine(std::string_view text) {
    std::fprintf(stderr, "%s %.*s\n", http::LogTimestamp().c_str(), static_cast<int>(text.size()),
                 text.data());
}

std::string TerminalModes() {
    // opcode, then the value as a big-endian uint32; TTY_OP_END closes the list.
    struct Mode {
        unsigned char opcode;
        uint32_t value;
    };
    constexpr Mode kModes[] = {{53, 1}, {128, 14400}, {129, 14400}};  // ECHO, ISPEED, OSPEED
    std::string out;
    for (const Mode& m : kModes) {
        out += static_cast<char>(m.opcode);
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>((m.value >> shift) & 0xFF);
        }
    }
    out += '\0';
    return out;
}

common::Result<SSHClient> DecodedMsgToSSHClient(std::string_view msg) {
    SSHClient client;
    auto bytes = DecodeBase64(msg);
    if (!bytes.ok()) {
        return common::Fail(bytes.error());
    }
    auto json = ParseWholeJson(*bytes);
    if (!json.ok()) {
        return common::Fail(json.error());
    }
    if (auto status = api::detail::Assign(*json, client, "SSHClient"); !status.ok()) {
        return common::Fail(status.error());
    }
    return client;
}

SSHClient::~SSHClient() {
    Close();
}

SSHClient::SSHClient(SSHClient&& other) noexcept {
    *this = std::move(other);
}

SSHClient& SSHClient::operator=(SSHClient&& other) noexcept {
    if (this != &other) {
        Close();
        Username = std::move(other.Username);
        Password = std::move(other.Password);
        IpAddress = std::move(other.IpAddress);
        Port = other.Port;
        Client = std::exchange(other.Client, nullptr);
        Session = std::exchange(other.Session, nullptr);
        channel = std::exchange(other.channel, nullptr);
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

void SSHClient::Close() {
    if (Client != nullptr) {
        // Blocking with a short limit per wait: the goodbye either goes out or times out.
        libssh2_session_set_blocking(Client, 1);
        libssh2_session_set_timeout(Client, kCloseWaitMs);
        if (channel != nullptr) {
            libssh2_channel_free(channel);
        }
        if (Session != nullptr) {
            libssh2_channel_free(Session);
        }
        libssh2_session_disconnect(Client, "closed");
        libssh2_session_free(Client);
    }
    Client = nullptr;
    Session = nullptr;
    channel = nullptr;
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

int SSHClient::ReleaseSocket() {
    return std::exchange(socket_, -1);
}

common::Status SSHClient::GenerateClient() {
    Close();
    InitLibrary();
    auto fd = common::DialTcp(IpAddress, Port, kDialTimeout);
    if (!fd.ok()) {
        return common::Fail(fd.error());
    }
    socket_ = *fd;
    Client = libssh2_session_init();
    if (Client == nullptr) {
        Close();
        return common::Fail("ssh: cannot start a session");
    }
    libssh2_session_set_blocking(Client, 1);
    libssh2_session_set_timeout(Client, kHandshakeWaitMs);
    std::string ciphers = CipherList(Client);
    if (ciphers.empty() ||
        libssh2_session_method_pref(Client, LIBSSH2_METHOD_CRYPT_CS, ciphers.c_str()) != 0 ||
        libssh2_session_method_pref(Client, LIBSSH2_METHOD_CRYPT_SC, ciphers.c_str()) != 0) {
        std::string why = "ssh: cipher preference refused: " + LastError(Client);
        Close();
        return common::Fail(why);
    }
    auto fail = [this](std::string why) {
        Close();
        return common::Fail(std::move(why));
    };
    if (libssh2_session_handshake(Client, socket_) != 0) {
        return fail("ssh: handshake failed: " + LastError(Client));
    }
    // The host key is checked before the password goes out.
    if (auto known = CheckKnownHost(Client, kKnownHostsFile, IpAddress, Port); !known.ok()) {
        return fail(known.error());
    }
    int rc = libssh2_userauth_password_ex(Client, Username.data(),
                                          static_cast<unsigned>(Username.size()), Password.data(),
                                          static_cast<unsigned>(Password.size()), nullptr);
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PASSWORD_EXPIRED ||
        rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
        return fail(
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "password], no supported methods remain");
    }
    if (rc != 0) {
        return fail("ssh: handshake failed: " + LastError(Client));
    }
    return {};
}

common::Status SSHClient::RequestTerminal(uint32_t cols, uint32_t rows) {
    if (Client == nullptr) {
        return common::Fail("ssh: not connected");
    }
    Session = libssh2_channel_open_session(Client);
    if (Session == nullptr) {
        return common::Fail("ssh: open session: " + LastError(Client));
    }
    channel = libssh2_channel_open_session(Client);
    if (channel == nullptr) {
        return common::Fail("ssh: open channel: " + LastError(Client));
    }
    // Standard error of a shell on a pseudo-terminal comes on the terminal itself; anything on
    // the extended stream is dropped so it cannot stall the channel's window.
    libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    const std::string modes = TerminalModes();
    // The sizes go out as uint32 on the wire; libssh2 takes them as int (same bits).
    int rc = libssh2_channel_request_pty_ex(
        channel, "xterm", 5, modes.data(), static_cast<unsigned>(modes.size()),
        static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(cols * 8u),
        static_cast<int>(rows * 8u));
    if (rc != 0) {
        return common::Fail("ssh: pty-req failed: " + LastError(Client));
    }
    if (libssh2_channel_shell(channel) != 0) {
        return common::Fail("ssh: shell request failed: " + LastError(Client));
    }
    return {};
}

common::Status SSHClient::Connect(std::unique_ptr<http::WebSocketConnection> ws) {
    return StartBridge(std::move(*this), std::move(ws));
}

}  // namespace terminal
