#include "audio.h"

#include <string.h>

#include "appfw.h"
#include "fxo.h"
#include "fxo_utils.h"
#include "utils.h"

namespace {

struct audio_dev {
    dsp_player *players[8];
    int running;
    int disabled;
};
audio_dev audio;

int dsp_play_audio(void *context)
{
    // The packets of the prompt player are completed with the prompts.
    (void)context;
    return 0;
}

int dsp_request(int fd, unsigned long request, int value)
{
    int32_t arg = value;
    if (ata_dev_ioctl(fd, request, &arg, sizeof(arg)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return 0;
}

} // namespace

int audio_dev_init(void)
{
    memset(&audio, 0, sizeof(audio));
    return register_itimer(&audio, dsp_play_audio);
}

int register_audio(dsp_player *player, int line)
{
    if (!player || line < 0 || line >= 8)
        return -1;
    audio.players[line] = player;
    player->channel = line;
    player->last_tone = 0;
    return 0;
}

int gen_tone(dsp_player *player, unsigned int code)
{
    ATA_TRACE("channel %d gen tone: %x", player->channel, code);
    int rc = dsp_request(player->ctl_fd, VPDSP_TONE, (int)code);
    player->last_tone = code;
    return rc;
}

int dtmf_encode_detect(int ctl_fd, int start)
{
    dsp_request(ctl_fd, VPDSP_DETECT, 2);
    if (start) {
        dsp_request(ctl_fd, VPDSP_DETECT, 3);
        if (!inband_dtmf())
            dsp_request(ctl_fd, VPDSP_DETECT, 4);
    }
    return 0;
}

int dtmf_decode_detect(int ctl_fd, int collecting)
{
    dsp_request(ctl_fd, VPDSP_DETECT, 2);
    dsp_request(ctl_fd, VPDSP_DETECT, 0);
    if (collecting) {
        dsp_request(ctl_fd, VPDSP_DETECT, 1);
    } else {
        dsp_request(ctl_fd, VPDSP_DETECT, 3);
        if (!inband_dtmf())
            dsp_request(ctl_fd, VPDSP_DETECT, 4);
    }
    return 0;
}

int vpdsp_gpio_config(int ctl_fd)
{
    unsigned char rec[8] = {0, 0, 0xC0, 0x03, 0, 0, 0, 0};
    if (ata_dev_ioctl(ctl_fd, VPDSP_GPIO_CONFIG, rec, sizeof(rec)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return 0;
}

// Completed with the prompt player and the software detector.

int ivr(dsp_player *player, const char *path, int loop)
{
    (void)player;
    (void)path;
    (void)loop;
    return -1;
}

int dsp_play_digit(dsp_player *player, const char *text)
{
    (void)player;
    (void)text;
    return -1;
}

int dsp_stop_music(dsp_player *player)
{
    (void)player;
    return 0;
}

int dtmf_detect_init(fxo_channel *channel)
{
    (void)channel;
    return -1;
}
