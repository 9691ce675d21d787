#include "common/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "common/text.hpp"

namespace common {

Status NotifyServiceManager(std::string_view state) {
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr || target[0] == '\0') {
        return {};
    }
    const std::string_view path(target);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
        return Fail("notify: unsupported NOTIFY_SOCKET " + std::string(path));
    }
    path.copy(addr.sun_path, path.size());
    if (path[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract: the name is the bytes after the leading NUL
    }
    // A path's length counts its terminating NUL; an abstract name's does not.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                               (path[0] == '/' ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail("notify: socket: " + ErrnoText(errno));
    }
    // A datagram socket's send does not block for long: the manager's queue takes it or the
    // send fails at once (MSG_DONTWAIT).
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&addr), length);
    const int error = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(state.size())) {
        return Fail("notify: send to " + std::string(path) + ": " + ErrnoText(error));
    }
    return {};
}

}  // namespace common
