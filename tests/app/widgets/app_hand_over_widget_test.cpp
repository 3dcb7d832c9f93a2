// The hand-over socket between two ombix processes, both ends in one
// process on the main loop: messages arrive whole once their sender closes
// (several senders, one large message), nobody listening or a socket left
// by an ended process is no listener, a new listener replaces such a
// socket, the socket is the user's alone, and the listener ends with its
// owner.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <cstring>
#include <memory>
#include <thread>

#include "app/qt/hand_over.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

namespace hand_over = app::ui::hand_over;

// A socket file nobody listens on, as a process that ended leaves it.
void leave_stale_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST(HandOver, MessagesArriveWhole) {
    qt();
    TempDir dir;
    const fs::path sock = dir / "instance";
    EXPECT_FALSE(hand_over::send(sock, "a\0"));  // nobody there
    leave_stale_socket(sock);
    EXPECT_FALSE(hand_over::send(sock, "a\0"));

    auto owner = std::make_unique<QObject>();
    std::vector<QByteArray> got;
    ASSERT_TRUE(hand_over::listen(sock, owner.get(), [&](const QByteArray& m) { got.push_back(m); }));
    struct stat st;
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);

    const QByteArray first("/a/b.zip\0--extract-here\0", 24);
    EXPECT_TRUE(hand_over::send(sock, first));
    EXPECT_TRUE(hand_over::send(sock, QByteArray()));
    ASSERT_TRUE(wait_for([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], QByteArray());

    // More than the socket holds: the sender waits for the loop to read.
    const QByteArray big(3 << 20, 'x');
    bool sent = false;
    std::thread sender([&] { sent = hand_over::send(sock, big); });
    const bool arrived = wait_for([&] { return got.size() == 3; });
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(got[2], big);

    // The listener ends with its owner.
    owner.reset();
    EXPECT_FALSE(hand_over::send(sock, "late\0"));
    EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace ombix::test
