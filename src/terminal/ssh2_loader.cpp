// libssh2, loaded when the first terminal opens rather than with the service. libssh2 brings
// a whole cryptographic library with it (about 1.7 MiB of resident memory between them), and
// most of the time no terminal is open at all.
//
// The functions below are the libssh2 calls that the service makes, with libssh2's own names
// and signatures (the header's declarations check them); each forwards to the loaded
// library. When libssh2 cannot be loaded, libssh2_init fails, no session can be made, and the
// reason goes to standard error once. The others are only reached through a session, and
// fail the way libssh2 reports a failure all the same.
#include <libssh2.h>

#include <cstdio>
#include <mutex>

#include "common/late_library.hpp"

namespace {

// The library is opened by this name, and the same name is quoted in the message when one of its
// functions is missing.
constexpr const char* kLibrary = "libssh2.so.1";

// Each member's type is taken from the header's declaration of the same function, so a bound
// pointer and the wrapper below that calls it always agree in signature.
struct Api {
    decltype(&::libssh2_init) init;
    decltype(&::libssh2_session_init_ex) sessionInit;
    decltype(&::libssh2_session_free) sessionFree;
    decltype(&::libssh2_session_disconnect_ex) sessionDisconnect;
    decltype(&::libssh2_session_set_blocking) sessionSetBlocking;
    decltype(&::libssh2_session_set_timeout) sessionSetTimeout;
    decltype(&::libssh2_session_method_pref) sessionMethodPref;
    decltype(&::libssh2_session_supported_algs) sessionSupportedAlgs;
    decltype(&::libssh2_free) free;
    decltype(&::libssh2_session_handshake) sessionHandshake;
    decltype(&::libssh2_session_hostkey) sessionHostkey;
    decltype(&::libssh2_session_last_error) sessionLastError;
    decltype(&::libssh2_session_block_directions) sessionBlockDirections;
    decltype(&::libssh2_userauth_password_ex) userauthPassword;
    decltype(&::libssh2_channel_open_ex) channelOpen;
    decltype(&::libssh2_channel_free) channelFree;
    decltype(&::libssh2_channel_handle_extended_data2) channelHandleExtendedData;
    decltype(&::libssh2_channel_request_pty_ex) channelRequestPty;
    decltype(&::libssh2_channel_process_startup) channelProcessStartup;
    decltype(&::libssh2_channel_read_ex) channelRead;
    decltype(&::libssh2_channel_write_ex) channelWrite;
    decltype(&::libssh2_knownhost_init) knownhostInit;
    decltype(&::libssh2_knownhost_free) knownhostFree;
    decltype(&::libssh2_knownhost_get) knownhostGet;
    decltype(&::libssh2_knownhost_writeline) knownhostWriteline;
    decltype(&::libssh2_knownhost_readfile) knownhostReadfile;
    decltype(&::libssh2_knownhost_checkp) knownhostCheckp;
    decltype(&::libssh2_knownhost_addc) knownhostAddc;
};

// The loaded library's functions, or nullptr when it cannot be loaded (never unloaded).
const Api* Library() {
    // call_once makes concurrent first callers wait for a single load attempt. That attempt is
    // never repeated, so a failed load stays failed for the life of the process.
    static std::once_flag once;
    // Value-initialised, so any member that is never bound stays nullptr.
    static Api api{};
    // Set true only when every function below was bound; a partly bound api is never handed out.
    static bool loaded = false;
    std::call_once(once, [] {
        // With no handle, loaded stays false and every later Library() call returns nullptr.
        void* library = common::OpenLateLibrary(kLibrary, "ssh");
        if (library == nullptr) {
            return;
        }
        // The && chain stops at the first symbol that cannot be bound. For example, if
        // libssh2_session_supported_algs is absent, sessionSupportedAlgs and all members after it
        // keep nullptr, loaded is false, and the whole library counts as absent.
        loaded =
            common::BindFunction(library, "libssh2_init", api.init) &&
            common::BindFunction(library, "libssh2_session_init_ex", api.sessionInit) &&
            common::BindFunction(library, "libssh2_session_free", api.sessionFree) &&
            common::BindFunction(library, "libssh2_session_disconnect_ex", api.sessionDisconnect) &&
            common::BindFunction(library, "libssh2_session_set_blocking", api.sessionSetBlocking) &&
            common::BindFunction(library, "libssh2_session_set_timeout", api.sessionSetTimeout) &&
            common::BindFunction(library, "libssh2_session_method_pref", api.sessionMethodPref) &&
            common::BindFunction(library, "libssh2_session_supported_algs",
                                 api.sessionSupportedAlgs) &&
            common::BindFunction(library, "libssh2_free", api.free) &&
            common::BindFunction(library, "libssh2_session_handshake", api.sessionHandshake) &&
            common::BindFunction(library, "libssh2_session_hostkey", api.sessionHostkey) &&
            common::BindFunction(library, "libssh2_session_last_error", api.sessionLastError) &&
            common::BindFunction(library, "libssh2_session_block_directions",
                                 api.sessionBlockDirections) &&
            common::BindFunction(library, "libssh2_userauth_password_ex", api.userauthPassword) &&
            common::BindFunction(library, "libssh2_channel_open_ex", api.channelOpen) &&
            common::BindFunction(library, "libssh2_channel_free", api.channelFree) &&
            common::BindFunction(library, "libssh2_channel_handle_extended_data2",
                                 api.channelHandleExtendedData) &&
            common::BindFunction(library, "libssh2_channel_request_pty_ex",
                                 api.channelRequestPty) &&
            common::BindFunction(library, "libssh2_channel_process_startup",
                                 api.channelProcessStartup) &&
            common::BindFunction(library, "libssh2_channel_read_ex", api.channelRead) &&
            common::BindFunction(library, "libssh2_channel_write_ex", api.channelWrite) &&
            common::BindFunction(library, "libssh2_knownhost_init", api.knownhostInit) &&
            common::BindFunction(library, "libssh2_knownhost_free", api.knownhostFree) &&
            common::BindFunction(library, "libssh2_knownhost_get", api.knownhostGet) &&
            common::BindFunction(library, "libssh2_knownhost_writeline", api.knownhostWriteline) &&
            common::BindFunction(library, "libssh2_knownhost_readfile", api.knownhostReadfile) &&
            common::BindFunction(library, "libssh2_knownhost_checkp", api.knownhostCheckp) &&
            common::BindFunction(library, "libssh2_knownhost_addc", api.knownhostAddc);
        if (!loaded) {
            std::fprintf(stderr, "ssh: %s lacks a function the service calls\n", kLibrary);
        }
    });
    // Read only after call_once has finished, so every caller sees the outcome of the one load.
    return loaded ? &api : nullptr;
}

// The loaded function's answer, or fail when the library is not there.
template <class Fn, class Fail, class... Args>
auto Call(Fn Api::*fn, Fail fail, Args... args) {
    // Every wrapper goes through Library() on every call; after the first call, call_once only
    // checks that the load is done.
    const Api* api = Library();
    // Arguments are passed on unchanged. Each caller spells fail in the function's own return
    // type, so the conditional's result has exactly the type the wrapper returns.
    return api != nullptr ? (api->*fn)(args...) : fail;
}

}  // namespace

extern "C" {

// With no library this returns a negative code. InitLibrary ignores the result, and the failure
// shows up at the next step instead, when no session can be made.
int libssh2_init(int flags) {
    return Call(&Api::init, LIBSSH2_ERROR_ALLOC, flags);
}

// The libssh2_session_init macro used by GenerateClient reaches this function. A nullptr here
// makes GenerateClient close the socket and report "cannot start a session".
LIBSSH2_SESSION* libssh2_session_init_ex(LIBSSH2_ALLOC_FUNC((*alloc)),
                                         LIBSSH2_FREE_FUNC((*release)),
                                         LIBSSH2_REALLOC_FUNC((*resize)), void* abstract) {
    return Call(&Api::sessionInit, static_cast<LIBSSH2_SESSION*>(nullptr), alloc, release, resize,
                abstract);
}

// Only reachable with a session pointer, and none can exist without the library, so the fallback
// code is only formal.
int libssh2_session_free(LIBSSH2_SESSION* session) {
    return Call(&Api::sessionFree, LIBSSH2_ERROR_BAD_USE, session);
}

int libssh2_session_disconnect_ex(LIBSSH2_SESSION* session, int reason, const char* description,
                                  const char* lang) {
    return Call(&Api::sessionDisconnect, LIBSSH2_ERROR_BAD_USE, session, reason, description, lang);
}

// These setters return nothing, so without the library the call is simply skipped.
void libssh2_session_set_blocking(LIBSSH2_SESSION* session, int blocking) {
    if (const Api* api = Library()) {
        api->sessionSetBlocking(session, blocking);
    }
}

void libssh2_session_set_timeout(LIBSSH2_SESSION* session, long timeout) {
    if (const Api* api = Library()) {
        api->sessionSetTimeout(session, timeout);
    }
}

int libssh2_session_method_pref(LIBSSH2_SESSION* session, int type, const char* prefs) {
    return Call(&Api::sessionMethodPref, LIBSSH2_ERROR_BAD_USE, session, type, prefs);
}

// Without the library the count is negative. CipherList's loop then matches nothing, the list
// comes back empty, and GenerateClient refuses the connection.
int libssh2_session_supported_algs(LIBSSH2_SESSION* session, int type, const char*** algs) {
    return Call(&Api::sessionSupportedAlgs, LIBSSH2_ERROR_BAD_USE, session, type, algs);
}

// CipherList calls this only when algs was filled in, so skipping it costs nothing when the
// library is absent.
void libssh2_free(LIBSSH2_SESSION* session, void* pointer) {
    if (const Api* api = Library()) {
        api->free(session, pointer);
    }
}

int libssh2_session_handshake(LIBSSH2_SESSION* session, libssh2_socket_t socket) {
    return Call(&Api::sessionHandshake, LIBSSH2_ERROR_BAD_USE, session, socket);
}

const char* libssh2_session_hostkey(LIBSSH2_SESSION* session, size_t* length, int* type) {
    return Call(&Api::sessionHostkey, static_cast<const char*>(nullptr), session, length, type);
}

// LastError passes nullptr for length and 0 for wantBuffer and reads only the message.
int libssh2_session_last_error(LIBSSH2_SESSION* session, char** message, int* length,
                               int wantBuffer) {
    if (const Api* api = Library()) {
        return api->sessionLastError(session, message, length, wantBuffer);
    }
    // An empty message is what LastError turns into "unknown error".
    if (message != nullptr) {
        *message = const_cast<char*>("");  // libssh2's own answer when there is no error
    }
    if (length != nullptr) {
        *length = 0;
    }
    // The result is the last error code, and 0 means no error was recorded.
    return 0;
}

// 0 reports that neither direction is blocked.
int libssh2_session_block_directions(LIBSSH2_SESSION* session) {
    return Call(&Api::sessionBlockDirections, 0, session);
}

// A failure here is LIBSSH2_ERROR_BAD_USE. That is none of the three codes GenerateClient maps to
// "unable to authenticate", so it falls to the generic "handshake failed" branch.
int libssh2_userauth_password_ex(LIBSSH2_SESSION* session, const char* user,
                                 unsigned int userLength, const char* password,
                                 unsigned int passwordLength,
                                 LIBSSH2_PASSWD_CHANGEREQ_FUNC((*change))) {
    return Call(&Api::userauthPassword, LIBSSH2_ERROR_BAD_USE, session, user, userLength, password,
                passwordLength, change);
}

// The libssh2_channel_open_session macro used by RequestTerminal reaches this function; a nullptr
// becomes its "open session" or "open channel" failure.
LIBSSH2_CHANNEL* libssh2_channel_open_ex(LIBSSH2_SESSION* session, const char* type,
                                         unsigned int typeLength, unsigned int windowSize,
                                         unsigned int packetSize, const char* message,
                                         unsigned int messageLength) {
    return Call(&Api::channelOpen, static_cast<LIBSSH2_CHANNEL*>(nullptr), session, type,
                typeLength, windowSize, packetSize, message, messageLength);
}

int libssh2_channel_free(LIBSSH2_CHANNEL* channel) {
    return Call(&Api::channelFree, LIBSSH2_ERROR_BAD_USE, channel);
}

// RequestTerminal uses this with the IGNORE mode and does not check the result.
int libssh2_channel_handle_extended_data2(LIBSSH2_CHANNEL* channel, int mode) {
    return Call(&Api::channelHandleExtendedData, LIBSSH2_ERROR_BAD_USE, channel, mode);
}

int libssh2_channel_request_pty_ex(LIBSSH2_CHANNEL* channel, const char* term,
                                   unsigned int termLength, const char* modes,
                                   unsigned int modesLength, int width, int height, int widthPx,
                                   int heightPx) {
    return Call(&Api::channelRequestPty, LIBSSH2_ERROR_BAD_USE, channel, term, termLength, modes,
                modesLength, width, height, widthPx, heightPx);
}

// The libssh2_channel_shell macro reaches this function with the request "shell".
int libssh2_channel_process_startup(LIBSSH2_CHANNEL* channel, const char* request,
                                    unsigned int requestLength, const char* message,
                                    unsigned int messageLength) {
    return Call(&Api::channelProcessStartup, LIBSSH2_ERROR_BAD_USE, channel, request, requestLength,
                message, messageLength);
}

// The fallback is widened to ssize_t so that the negative code keeps its value as a byte count
// result.
ssize_t libssh2_channel_read_ex(LIBSSH2_CHANNEL* channel, int stream, char* buffer, size_t size) {
    return Call(&Api::channelRead, ssize_t{LIBSSH2_ERROR_BAD_USE}, channel, stream, buffer, size);
}

ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL* channel, int stream, const char* buffer,
                                 size_t size) {
    return Call(&Api::channelWrite, ssize_t{LIBSSH2_ERROR_BAD_USE}, channel, stream, buffer, size);
}

LIBSSH2_KNOWNHOSTS* libssh2_knownhost_init(LIBSSH2_SESSION* session) {
    return Call(&Api::knownhostInit, static_cast<LIBSSH2_KNOWNHOSTS*>(nullptr), session);
}

void libssh2_knownhost_free(LIBSSH2_KNOWNHOSTS* hosts) {
    if (const Api* api = Library()) {
        api->knownhostFree(hosts);
    }
}

int libssh2_knownhost_get(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost** store,
                          libssh2_knownhost* prev) {
    return Call(&Api::knownhostGet, LIBSSH2_ERROR_BAD_USE, hosts, store, prev);
}

int libssh2_knownhost_writeline(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost* known, char* buffer,
                                size_t size, size_t* length, int type) {
    return Call(&Api::knownhostWriteline, LIBSSH2_ERROR_BAD_USE, hosts, known, buffer, size, length,
                type);
}

int libssh2_knownhost_readfile(LIBSSH2_KNOWNHOSTS* hosts, const char* path, int type) {
    return Call(&Api::knownhostReadfile, LIBSSH2_ERROR_BAD_USE, hosts, path, type);
}

// The fallback is libssh2's own "check could not be made" answer, a result distinct from a match,
// a mismatch or an unknown host.
int libssh2_knownhost_checkp(LIBSSH2_KNOWNHOSTS* hosts, const char* host, int port, const char* key,
                             size_t keyLength, int typeMask, libssh2_knownhost** found) {
    return Call(&Api::knownhostCheckp, int{LIBSSH2_KNOWNHOST_CHECK_FAILURE}, hosts, host, port, key,
                keyLength, typeMask, found);
}

// Returns the error code, and leaves stored untouched, when the library is absent.
int libssh2_knownhost_addc(LIBSSH2_KNOWNHOSTS* hosts, const char* host, const char* salt,
                           const char* key, size_t keyLength, const char* comment,
                           size_t commentLength, int typeMask, libssh2_knownhost** stored) {
    return Call(&Api::knownhostAddc, LIBSSH2_ERROR_BAD_USE, hosts, host, salt, key, keyLength,
                comment, commentLength, typeMask, stored);
}

}  // extern "C"
