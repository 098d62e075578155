// The line's liveness connection to its media gateway.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "gw_clock.h"
#include "gw_paths.h"
#include "recorder.h"
#include "test_support.h"

namespace {

int listen_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // A socket file left at this path would make bind fail, so it is removed first.
    unlink(path.c_str());
    // The backlog lets clients connect before accept is called. The tests need this because they
    // connect and accept in a single thread.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool alive(int fd)
{
    // Still connected: writable and no hang-up reported.
    pollfd p{fd, POLLOUT, 0};
    // The zero timeout makes this a snapshot without waiting. POLLHUP and POLLERR are reported
    // without being asked for.
    return poll(&p, 1, 0) == 1 && !(p.revents & (POLLHUP | POLLERR));
}

class MgSocket : public GwRootTest {
protected:
    void SetUp() override { root_.mkdir("/tmp"); }
};

TEST_F(MgSocket, TwoLinesShareTheClientName)
{
    std::string gw = root_.dir() + "/tmp/mg0";
    int srv = listen_unix(gw);
    ASSERT_GE(srv, 0);
    int a = create_mg_socket(gw.c_str(), SOCK_STREAM);
    ASSERT_GE(a, 0);
    // The second socket takes the same client name while the first is still connected. Taking over
    // the name must not break the first connection, which the checks on a show.
    int b = create_mg_socket(gw.c_str(), SOCK_STREAM);
    ASSERT_GE(b, 0);
    // Connections are accepted in the order they were made, so ca belongs to a and cb to b. The
    // different bytes sent below confirm the pairing.
    int ca = accept(srv, nullptr, nullptr), cb = accept(srv, nullptr, nullptr);
    ASSERT_GE(ca, 0);
    ASSERT_GE(cb, 0);
    EXPECT_TRUE(alive(a));
    EXPECT_TRUE(alive(b));
    ASSERT_EQ(write(a, "x", 1), 1);
    ASSERT_EQ(write(b, "y", 1), 1);
    char c = 0;
    EXPECT_EQ(read(ca, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(read(cb, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The name is the one of the path table, below the root.
    struct sockaddr_un name {};
    socklen_t len = sizeof name;
    ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr *>(&name), &len), 0);
    EXPECT_EQ(std::string(name.sun_path), root_.dir() + "/tmp/.mg_cli0");
    for (int fd : {a, b, ca, cb, srv})
        close(fd);
}

TEST_F(MgSocket, NoGatewayRetriesEverySecond)
{
    gw_clock_fake(5000);
    app a;
    app_frame_init(&a);
    line l;
    line_init(&l, &a);
    std::string gw = root_.dir() + "/tmp/mg0"; // nobody listens
    line_set_config(&l, 1, nullptr, nullptr, gw.c_str(), 0);
    EXPECT_EQ(create_mg_socket(gw.c_str(), SOCK_STREAM), -1);
    EXPECT_EQ(create_mg_socket(nullptr, SOCK_STREAM), -1);
    // This only arms the timer and still gives 0 with no gateway there; the first attempt comes
    // when the timer fires after 1000 ms.
    ASSERT_EQ(line_connect_mg(&l), 0);
    EXPECT_EQ(ktimer_get_timeout(&a.timers), 1000);
    gw_clock_advance(1001);
    ktimer_run(&a.timers);
    EXPECT_EQ(l.mg_fd, -1);
    EXPECT_EQ(a.socks.count, 0);
    // The failed attempt must have set the timer again. With no timer left this would be -1, so a
    // value from 1 to 1000 shows the next try.
    int next = ktimer_get_timeout(&a.timers);
    EXPECT_GT(next, 0) << "armed again";
    EXPECT_LE(next, 1000);
    // The line refers to the app record, so it goes before the app's socket list and timers.
    line_destroy(&l);
    klist_destroy(&a.socks);
    ktimer_destroy(&a.timers);
    gw_clock_real();
}

} // namespace
