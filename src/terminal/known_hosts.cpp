/*
 * Checks an SSH server's host key against an OpenSSH-format known_hosts file, and records the key
 * the first time the host is seen. Under a per-path lock, CheckKnownHost loads the file into a
 * libssh2 store (an absent file gives an empty store) and looks up the key. An exact match passes.
 * A different key under the same bracketed name fails, whatever its type. An unseen name is added,
 * and the whole store is rewritten through Serialise.
 */
#include "terminal/known_hosts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/text.hpp"

namespace terminal {

namespace {

// Frees the store on every return path of CheckKnownHost.
struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter>;

// The known-hosts key type of a host key type (0 when unknown).
int KeyTypeBits(int hostKeyType) {
    // Key types whose known-hosts constants the libssh2 headers lack are not compiled in; such
    // keys map to 0 and are refused.
    switch (hostKeyType) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
#ifdef LIBSSH2_KNOWNHOST_KEY_ECDSA_256
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
#endif
#ifdef LIBSSH2_KNOWNHOST_KEY_ED25519
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return LIBSSH2_KNOWNHOST_KEY_ED25519;
#endif
        default:
            return 0;
    }
}

std::string LastError(LIBSSH2_SESSION* session) {
    char* text = nullptr;
    libssh2_session_last_error(session, &text, nullptr, 0);
    return text != nullptr ? text : "unknown error";
}

// The whole store as OpenSSH known_hosts lines.
common::Result<std::string> Serialise(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts) {
    std::string text;
    libssh2_knownhost* entry = nullptr;
    libssh2_knownhost* prev = nullptr;
    // Walks the store from the first entry (prev null), each call yielding the entry after prev,
    // until the call returns nonzero.
    while (libssh2_knownhost_get(hosts, &entry, prev) == 0) {
        // A line that does not fit makes writeline fail, which fails the whole serialisation, so
        // the file is left unwritten.
        char line[16384];
        size_t length = 0;
        if (libssh2_knownhost_writeline(hosts, entry, line, sizeof line, &length,
                                        LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
            return common::Fail("known hosts: " + LastError(session));
        }
        text.append(line, length);
        prev = entry;
    }
    return text;
}

}  // namespace

common::Status CheckKnownHost(LIBSSH2_SESSION* session, const std::string& path,
                              const std::string& host, int64_t port) {
    size_t keyLength = 0;
    int keyType = 0;
    const char* key = libssh2_session_hostkey(session, &keyLength, &keyType);
    int keyBits = KeyTypeBits(keyType);
    if (key == nullptr || keyBits == 0) {
        return common::Fail("ssh: handshake failed: host key of unsupported type");
    }
    // For example, host "h" and port 2222 give "[h]:2222". The bracketed form is used for every
    // port, including 22.
    const std::string name = "[" + host + "]:" + std::to_string(port);

    // One check-and-record at a time per file, so two first connections cannot lose an entry.
    std::lock_guard lock(common::PathLock(path));
    // The store is built inside the lock, so it reflects the file as the last writer left it.
    KnownHosts hosts(libssh2_knownhost_init(session));
    if (!hosts) {
        return common::Fail("known hosts: " + LastError(session));
    }
    struct stat st {};
    // A stat failure other than a missing file fails the check rather than starting from an empty
    // store.
    if (::stat(path.c_str(), &st) == 0) {
        if (libssh2_knownhost_readfile(hosts.get(), path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) <
            0) {
            return common::Fail("known hosts: cannot read " + path + ": " + LastError(session));
        }
    } else if (errno != ENOENT) {
        return common::Fail("known hosts: " + path + ": " + common::ErrnoText(errno));
    }

    // Plain host names, raw key bytes and the key's type bits: the check compares the type as well
    // as the key.
    const int typeMask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyBits;
    int check = libssh2_knownhost_checkp(hosts.get(), host.c_str(), static_cast<int>(port), key,
                                         keyLength, typeMask, nullptr);
    if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
        return {};
    }
    const std::string changed = "ssh: handshake failed: knownhosts: the host key of " + name +
                                " has changed since it was recorded in " + path;
    if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
        return common::Fail(changed);
    }
    if (check != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
        return common::Fail("known hosts: " + LastError(session));
    }
    // A key of another type under the same name is a change too.
    libssh2_knownhost* entry = nullptr;
    libssh2_knownhost* prev = nullptr;
    // Entries without a name are skipped. Only an exact match of the bracketed name counts.
    while (libssh2_knownhost_get(hosts.get(), &entry, prev) == 0) {
        if (entry->name != nullptr && name == entry->name) {
            return common::Fail(changed);
        }
        prev = entry;
    }

    if (libssh2_knownhost_addc(hosts.get(), name.c_str(), nullptr, key, keyLength, nullptr, 0,
                               typeMask, nullptr) != 0) {
        return common::Fail("known hosts: " + LastError(session));
    }
    auto text = Serialise(session, hosts.get());
    if (!text.ok()) {
        return common::Fail(text.error());
    }
    // The store lives beside the other state files; the folder is made when missing.
    size_t slash = path.rfind('/');
    // Only the last folder level is made, and its error is ignored; a folder that cannot be made
    // shows up as the write's failure. slash > 0 skips a path directly below "/".
    if (slash != std::string::npos && slash > 0) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    if (auto written = common::WriteFileAtomic(path, *text, 0644); !written.ok()) {
        return common::Fail("known hosts: cannot record the host key: " + written.error());
    }
    return {};
}

}  // namespace terminal
