/*
 * Brings up a phone with one line against a simulated gateway, takes it down again, and turns SDP
 * between text and parsed form. SetUp saves the process-wide options in saved_, sets known values
 * and creates the line. A test then calls start(), where the gateway must listen before the client
 * connects, and its description must be there before the codec list is built. TearDown undoes both
 * and writes the options back.
 */
#include "media_fixture.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <regex>

#include "gw_paths.h"
#include "agent_support.h"
#include "phone_tree.h"

void MediaTest::SetUp()
{
    saved_[0] = gi_set_ptime;
    saved_[1] = gi_outband_dtmf_type;
    saved_[2] = gi_dtmf_pt;
    saved_[3] = gi_fast_crypt;
    saved_[4] = gi_alias_codec;
    saved_[5] = gi_ptime;
    gi_set_ptime = 0;
    gi_outband_dtmf_type = 1;
    gi_dtmf_pt = 101;
    gi_fast_crypt = 0;
    gi_alias_codec = 0;
    // The map is process-wide: every test starts without exact names.
    mg_map_clear();
    root_.mkdir("/tmp");
    char buf[256];
    ASSERT_EQ(gw_pathf(buf, sizeof buf, GW_PATH_MG_FMT, 0), 0);
    path_ = buf;
    mgcli_set_timeout(2000);
    ASSERT_EQ(tree_phone_init(&app_, &ph_, &line_phone_ops), 0);
    ph_.server_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.7", &ph_.server_addr.sin_addr);
    ph_.server_addr.sin_port = htons(5060);
    l_ = line_create(&ph_);
    ASSERT_TRUE(l_);
}

void MediaTest::start(const std::vector<std::string> &formats)
{
    sim_.set_formats(formats);
    ASSERT_EQ(sim_.listen_unix(path_), 0);
    sim_.start();
    l_->mgcli = create_mgcli(path_.c_str());
    ASSERT_TRUE(l_->mgcli);
    l_->mg_info = mg_getinfo(l_->mgcli);
    ASSERT_EQ(line_media_init(l_), 0);
    ASSERT_EQ(call_init(&c_, l_), 0);
    l_->current_call = &c_;
    ASSERT_EQ(phone_open_media(&ph_, &c_), 0);
}

void MediaTest::TearDown()
{
    // A test that destroyed the line itself sets l_ to null, and then c_ is left alone too.
    // Otherwise the line drops its pointer before c_ is destroyed, so it never points at a dead
    // call.
    if (l_) {
        if (l_->current_call == &c_)
            l_->current_call = nullptr;
        call_destroy(&c_);
        line_destroy(l_);
    }
    sim_.stop();
    phone_destroy(&ph_);
    mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
    gi_set_ptime = saved_[0];
    gi_outband_dtmf_type = saved_[1];
    gi_dtmf_pt = saved_[2];
    gi_fast_crypt = saved_[3];
    gi_alias_codec = saved_[4];
    gi_ptime = saved_[5];
}

sdp_message *MediaTest::parse(const std::string &text)
{
    sdp_message *s = nullptr;
    EXPECT_EQ(sdp_message_init(&s), 0);
    if (sdp_message_parse(s, text.c_str()) != 0) {
        ADD_FAILURE() << "SDP does not parse:\n" << text;
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

std::string MediaTest::text(sdp_message *sdp)
{
    char *out = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &out) != 0 || !out)
        return "";
    std::string s(out);
    osip_free(out);
    // Turns "o=TEV 12 34 IN" into "o=TEV T T IN", so expected texts need not know the numbers. The
    // leading newline ties the match to the start of a line.
    return std::regex_replace(s, std::regex("\no=(\\S+) \\d+ \\d+ IN"), "\no=$1 T T IN");
}

std::vector<std::string> MediaTest::since(size_t from)
{
    std::vector<std::string> all = sim_.records(), out;
    for (size_t i = from; i < all.size(); i++)
        out.push_back(all[i]);
    return out;
}

std::vector<std::string> MediaTest::records_with(const std::string &what) { return sim_.records_with(what); }

std::string offer(const std::string &media, const std::string &session_c)
{
    return "v=0\r\no=peer 1 1 IN IP4 192.0.2.1\r\ns=-\r\n" + session_c + "t=0 0\r\n" + media;
}
