#include "app/qt/hand_over.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ombix::app::ui::hand_over {

namespace {

// Arguments are paths: far below this. A sender past it is dropped.
constexpr qsizetype kMaxMessage = 4 << 20;

bool address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

void set_send_timeout(int fd, long ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one sender's message until it closes, then hands it on.
void serve(int fd, QObject* owner, const std::function<void(const QByteArray&)>& receive) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    auto message = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, notifier, message, receive] {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                message->append(buf, n);
                if (message->size() > kMaxMessage) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
            if (n == 0) {
                notifier->setEnabled(false);
                receive(*message);
            }
            break;
        }
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(fd);
    });
}

}  // namespace

bool send(const std::string& path, const QByteArray& message) {
    sockaddr_un a;
    if (!address(path, a)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_send_timeout(fd, 300);  // a listener too busy to take us is as good as none
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    set_send_timeout(fd, 1000);
    const char* p = message.constData();
    qsizetype left = message.size();
    while (left > 0) {
        ssize_t n = ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= n;
    }
    ::close(fd);
    // The running one has us; what it does with a cut message is its own.
    return true;
}

bool listen(const std::string& path, QObject* owner, std::function<void(const QByteArray&)> receive) {
    sockaddr_un a;
    if (!address(path, a)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());  // left by a process that ended
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // The socket is the user's alone (its folder is too).
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QObject::destroyed, [fd] { ::close(fd); });
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, owner, receive = std::move(receive)] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            serve(c, owner, receive);
        }
    });
    return true;
}

}  // namespace ombix::app::ui::hand_over
