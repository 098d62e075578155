// The mgsim program as it is run beside sipagent: the line's default path
// under the root, a log of the requests, a refused opcode, and SIGTERM.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gw_paths.h"
#include "mgcli.h"
#include "test_peers.h"
#include "test_support.h"

namespace {

class MgsimProgram : public GwRootTest {
protected:
    // Starts mgsim with the arguments and waits for its socket.
    bool start(std::vector<std::string> args, const std::string &path)
    {
        args.insert(args.begin(), MGSIM_BIN);
        if (!mgsim_.start(args, ""))
            return false;
        return wait_until([&] { return access(path.c_str(), F_OK) == 0; }, 2000);
    }
    PeerProcess mgsim_;
};

TEST_F(MgsimProgram, ServesTheLinePathAndLogsRequests)
{
    root_.mkdir("/tmp");
    char path[256];
    ASSERT_EQ(gw_pathf(path, sizeof path, GW_PATH_MG_FMT, 2), 0);
    std::string log = root_.dir() + "/mgsim.log";
    ASSERT_TRUE(start({"-l", "2", "-n", "mgtest", "-c", "alaw,g729ab", "-o", log, "-r", "15:no attrs"},
                      path));
    mgcli_set_timeout(2000);
    mgcli *c = create_mgcli(path);
    ASSERT_TRUE(c);
    EXPECT_STREQ(mg_getinfo(c)->name, "mgtest");
    ASSERT_EQ(mg_getinfo(c)->devices[0]->format_count, 2);
    EXPECT_STREQ(mg_getinfo(c)->devices[0]->formats[1]->name, "g729ab");
    int ses = mg_create_session(c, 0);
    channel_info ci{};
    ci.channel_id = 1;
    ci.kind = 1;
    ci.mode = 3;
    EXPECT_EQ(mg_open_channel(c, ses, &ci, 0), 1);
    EXPECT_EQ(mg_set_session_attr(c, ses, "crypt", "N2C"), -1);
    c->ops->release(c);
    mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);

    // It ends on SIGTERM.
    ASSERT_TRUE(mgsim_.stop(10000));
    EXPECT_EQ(mgsim_.exit_status(), 0) << "ended by exit(0)";
    std::string text = root_.read("/mgsim.log");
    EXPECT_NE(text.find("conn 1 info"), std::string::npos) << text;
    EXPECT_NE(text.find("conn 2 open-channel id=1 kind=1 mode=3"), std::string::npos) << text;
    EXPECT_NE(text.find("conn 2 refused op=15"), std::string::npos) << text;
    // The socket is gone with the program.
    EXPECT_NE(access(path, F_OK), 0);
}

} // namespace
