#include "agent_support.h"

#include <gtest/gtest.h>

#include "digest.h"
#include "md5.h"

std::string md5_hex(const std::string &text)
{
    unsigned char h[16];
    MD5(text.data(), text.size(), h);
    HASHHEX hex;
    CvtHex(h, hex);
    return hex;
}

std::string sip_print(osip_message_t *m)
{
    if (!m)
        return "";
    char *text = nullptr;
    EXPECT_EQ(osip_message_to_str(m, &text), 0);
    if (!text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

osip_message_t *sip_parse(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str()), 0) << text;
    return m;
}

void mg_map_clear(bool offers)
{
    for (mg_item *m = mg_map; m->sdp_name; m++) {
        free(m->exact_name);
        m->exact_name = nullptr;
        if (offers)
            m->offered = 0;
    }
}
