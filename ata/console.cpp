#include "console.h"

#include <stdio.h>
#include <string.h>

#include "audio.h"
#include "fxo.h"
#include "syscfg.h"
#include "utils.h"

namespace {

struct star_cmd {
    const char *digits;
    const char *key;
    const char *language;
};

const star_cmd kStarCmds[] = {
    {"*00", "@eth0_ip", "zh_CN"},
    {"*01", "@eth0_ip", "en_US"},
    {"*02", "@eth1_ip", "zh_CN"},
};

} // namespace

int handle_star_cmd(fxo_channel *channel, const char *digits)
{
    if (!digits)
        return 0;
    for (const auto &c : kStarCmds) {
        if (strcmp(digits, c.digits) == 0) {
            get_ip_addr(channel, c.key, c.language);
            return 2;
        }
    }
    return 0;
}

void star_address(const char *key, char *out, int size)
{
    const char *value = nullptr;
    if (strcmp(key, "@eth0_ip") == 0) {
        value = getsyscfg("@ppp0_ip");
        if (!value) {
            const char *dev = getsyscfg("LAN_PORT_DEV");
            if (dev) {
                char devkey[80];
                snprintf(devkey, sizeof(devkey), "@%s_ip", dev);
                value = getsyscfg(devkey);
            }
        }
    } else {
        value = getsyscfg(key);
    }
    char addr[32];
    ata_strlcpy(addr, value ? value : "0", sizeof(addr));
    ata_strlcpy(out, addr, (size_t)size);
}

int get_ip_addr(fxo_channel *channel, const char *key, const char *language)
{
    if (!channel || !key)
        return -1;
    char addr[32];
    star_address(key, addr, sizeof(addr));
    const char *lang = language ? language : getsyscfg("LANG");
    ata_strlcpy(channel->player.language, lang ? lang : "", sizeof(channel->player.language));
    return dsp_play_digit(&channel->player, addr);
}
