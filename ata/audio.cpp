#include "audio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "appfw.h"
#include "fxo.h"
#include "fxo_utils.h"
#include "gw_paths.h"
#include "syscfg.h"
#include "utils.h"

namespace {

struct audio_dev {
    dsp_player *players[8];
    int running;
    int disabled;
};
audio_dev audio;

struct file_entry {
    int key;
    const char *path;
};
const file_entry file_table[] = {
    {'0', GW_PATH_AU_DIR "/digit/0"}, {'1', GW_PATH_AU_DIR "/digit/1"}, {'2', GW_PATH_AU_DIR "/digit/2"},
    {'3', GW_PATH_AU_DIR "/digit/3"}, {'4', GW_PATH_AU_DIR "/digit/4"}, {'5', GW_PATH_AU_DIR "/digit/5"},
    {'6', GW_PATH_AU_DIR "/digit/6"}, {'7', GW_PATH_AU_DIR "/digit/7"}, {'8', GW_PATH_AU_DIR "/digit/8"},
    {'9', GW_PATH_AU_DIR "/digit/9"}, {'.', GW_PATH_AU_DIR "/digit/dot"}, {0, nullptr},
};

// Fixed names of prompt files, before the root goes in front.
const size_t kMaxName = 63;

int dsp_request(int fd, unsigned long request, int value)
{
    int32_t arg = value;
    if (ata_dev_ioctl(fd, request, &arg, sizeof(arg)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return 0;
}

// A language is a file name suffix: it must not lead out of the prompt
// folder.
bool language_usable(const char *language)
{
    return language && *language && !strchr(language, '/') && !strstr(language, "..");
}

int open_prompt(const char *path, const char *language)
{
    char name[kMaxName + 1];
    char full[512];
    if (language_usable(language)) {
        int n = snprintf(name, sizeof(name), "%s.%s", path, language);
        if (n > 0 && (size_t)n <= kMaxName && gw_pathf(full, sizeof(full), "%s", name) == 0) {
            int fd = open(full, O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                return fd;
        }
    }
    int n = snprintf(name, sizeof(name), "%s.au", path);
    if (n > 0 && (size_t)n <= kMaxName && gw_pathf(full, sizeof(full), "%s", name) == 0) {
        int fd = open(full, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    ATA_TRACE("file: %s failed!", path);
    return -1;
}

int open_stream(dsp_player *player)
{
    char path[256];
    if (gw_pathf(path, sizeof(path), GW_PATH_VPDSP_FMT, player->channel) < 0) {
        errno = ENAMETOOLONG;
        ATA_SYSERR();
        return -1;
    }
    int fd = ata_dev_open(path, O_RDWR);
    if (fd < 0) {
        ATA_SYSERR();
        return -1;
    }
    if (dsp_request(fd, VPDSP_CODEC, VPDSP_CODEC_START) < 0) {
        ata_dev_close(fd);
        return -1;
    }
    player->stream_fd = fd;
    return 0;
}

void start_player_timer()
{
    if (!audio.running) {
        audio.running = 1;
        start_itimer(DSP_TICK_MS, DSP_TICK_MS);
    }
}

int load_digit(dsp_player *player)
{
    if (!player->digit_mode)
        return -1;
    free(player->data);
    player->data = nullptr;
    player->size = 0;
    player->position = 0;
    if (player->digit_index < 0 || player->digit_index >= (int)sizeof(player->digits) - 1)
        return -1;
    char c = player->digits[player->digit_index];
    if (!c)
        return -1;
    player->digit_index++;
    ATA_TRACE("%c", c);
    const char *path = get_file((unsigned char)c);
    if (!path)
        return -1;
    unsigned char *data = nullptr;
    int size = load_file(path, &data, player->language);
    if (size < 0) {
        ATA_TRACE("load file %s failed!", path);
        return -1;
    }
    player->data = data;
    player->size = size;
    player->position = 0;
    return 0;
}

void write_packet(dsp_player *player, const unsigned char *data, int n)
{
    unsigned char pkt[DSP_PACKET_SIZE];
    memset(pkt, 0, sizeof(pkt));
    player->timestamp = (uint16_t)(player->timestamp + DSP_TICK_MS);
    pkt[0] = 1;
    pkt[1] = 0;
    pkt[2] = DSP_TICK_MS;
    pkt[3] = player->sequence++;
    pkt[4] = (unsigned char)(player->timestamp & 0xff);
    pkt[5] = (unsigned char)(player->timestamp >> 8);
    if (n > DSP_PACKET_DATA)
        n = DSP_PACKET_DATA;
    // The stream takes 16-bit words in the other byte order; an odd last
    // byte is paired with a zero.
    for (int i = 0; i < n; i += 2) {
        unsigned char lo = data[i];
        unsigned char hi = i + 1 < n ? data[i + 1] : 0;
        pkt[6 + i] = hi;
        pkt[6 + i + 1] = lo;
    }
    if (write(player->stream_fd, pkt, sizeof(pkt)) < 0)
        ATA_SYSERR();
}

void play_turn(dsp_player *p)
{
    for (int k = 0; k < DSP_PACKETS_PER_TICK && p->playing; k++) {
        if (p->position + DSP_PACKET_DATA < p->size) {
            write_packet(p, p->data + p->position, DSP_PACKET_DATA);
            p->position += DSP_PACKET_DATA;
            continue;
        }
        int left = p->size - p->position;
        write_packet(p, p->data ? p->data + p->position : nullptr, left > 0 ? left : 0);
        if (p->digit_mode && load_digit(p) < 0) {
            dsp_stop_music(p);
            return;
        }
        p->position = 0;
        if (!p->loop) {
            p->playing = 0;
            return;
        }
    }
}

} // namespace

int audio_dev_init(void)
{
    memset(&audio, 0, sizeof(audio));
    return register_itimer(&audio, dsp_play_audio);
}

int audio_re_register_itimer(void)
{
    audio.running = 0;
    audio.disabled = 0;
    return register_itimer(&audio, dsp_play_audio);
}

int disable_audio_itimer(void)
{
    audio.disabled = 1;
    return 0;
}

int register_audio(dsp_player *player, int line)
{
    if (!player || line < 0 || line >= 8)
        return -1;
    audio.players[line] = player;
    player->channel = line;
    player->last_tone = 0;
    // A fresh player has no stream open.
    if (!player->data && !player->playing)
        player->stream_fd = -1;
    return 0;
}

int gen_tone(dsp_player *player, unsigned int code)
{
    if (!player)
        return -1;
    ATA_TRACE("channel %d gen tone: %x", player->channel, code);
    int rc = dsp_request(player->ctl_fd, VPDSP_TONE, (int)code);
    player->last_tone = code;
    return rc;
}

int gen_tone_2(dsp_player *player, unsigned int code)
{
    if (!player)
        return -1;
    return dsp_request(player->ctl_fd, VPDSP_TONE, (int)(code | 0x80000000u));
}

int gen_dtmf(dsp_player *player, char key)
{
    int code;
    if (key >= '1' && key <= '9')
        code = key - '0';
    else if (key == '0')
        code = 11;
    else if (key == '*')
        code = 10;
    else if (key == '#')
        code = 12;
    else
        return -1;
    if (!player)
        return -1;
    ATA_TRACE("key: %c", key);
    if (ata_dev_ioctl(player->ctl_fd, VPDSP_DTMF_GEN, nullptr, 0) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return dsp_request(player->ctl_fd, VPDSP_DTMF_GEN, code | 0x8100);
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

int vpdsp_gpio_ctl(int ctl_fd, int pin, int value)
{
    unsigned shift = (unsigned)pin & 15;
    uint16_t mask = (uint16_t)(1u << shift);
    uint16_t val = (uint16_t)((unsigned)value << shift);
    unsigned char rec[8] = {(unsigned char)(pin >> 4), (unsigned char)(pin >> 12), (unsigned char)(mask & 0xff),
                            (unsigned char)(mask >> 8), (unsigned char)(val & 0xff), (unsigned char)(val >> 8), 0,
                            0};
    if (ata_dev_ioctl(ctl_fd, VPDSP_GPIO_CTL, rec, sizeof(rec)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return 0;
}

const char *get_file(int key)
{
    if (key == 0)
        return nullptr;
    for (const file_entry *e = file_table; e->key; e++) {
        if (e->key == key)
            return e->path;
    }
    return nullptr;
}

int load_file(const char *path, unsigned char **out, const char *language)
{
    if (!path || !out)
        return -1;
    *out = nullptr;
    // A name with a suffix of its own is taken as ".au" only. The store's
    // text is borrowed: keep a copy while the name is made.
    const char *lang = nullptr;
    if (!strchr(path, '.'))
        lang = language && *language ? language : getsyscfg("LANG");
    char lang_copy[65] = "";
    if (lang)
        ata_strlcpy(lang_copy, lang, sizeof(lang_copy));
    int fd = open_prompt(path, lang_copy);
    if (fd < 0)
        return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || end > 0x7fffffff || lseek(fd, 0, SEEK_SET) < 0) {
        ATA_FAILED();
        close(fd);
        return -1;
    }
    unsigned char *data = static_cast<unsigned char *>(malloc(end > 0 ? (size_t)end : 1));
    if (!data) {
        ATA_FAILED();
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < (size_t)end) {
        ssize_t n = read(fd, data + got, (size_t)end - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    *out = data;
    return (int)got;
}

int dsp_play_music(dsp_player *player, unsigned char *data, int size, int loop)
{
    if (!player || audio.disabled) {
        free(data);
        return -1;
    }
    dsp_stop_music(player);
    if (open_stream(player) < 0) {
        free(data);
        return -1;
    }
    free(player->data);
    player->data = data;
    player->size = size < 0 ? 0 : size;
    player->position = 0;
    player->playing = 1;
    player->digit_mode = 0;
    player->loop = loop;
    start_player_timer();
    return 0;
}

int ivr(dsp_player *player, const char *path, int loop)
{
    if (!player || !path)
        return -1;
    unsigned char *data = nullptr;
    int size = load_file(path, &data, getsyscfg("LANG"));
    if (size < 0) {
        ATA_TRACE("load file %s failed!", path);
        return -1;
    }
    return dsp_play_music(player, data, size, loop == 1);
}

int dsp_play_digit(dsp_player *player, const char *text)
{
    if (!player || !text || audio.disabled)
        return -1;
    dsp_stop_music(player);
    gen_tone(player, 0);
    if (open_stream(player) < 0)
        return -1;
    player->playing = 1;
    player->loop = 1;
    player->digit_mode = 1;
    player->digit_index = 0;
    start_player_timer();
    ata_strlcpy(player->digits, text, sizeof(player->digits));
    if (load_digit(player) < 0) {
        ATA_TRACE("load digit failed!");
        dsp_stop_music(player);
        return -1;
    }
    return 0;
}

int dsp_stop_music(dsp_player *player)
{
    if (!player || audio.disabled || player->stream_fd < 0)
        return 0;
    ATA_TRACE("!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", player->stream_fd);
    player->playing = 0;
    player->digit_mode = 0;
    bool any = false;
    for (dsp_player *p : audio.players)
        any = any || (p && p->playing);
    if (!any && audio.running) {
        audio.running = 0;
        stop_itimer();
    }
    dsp_request(player->stream_fd, VPDSP_CODEC, VPDSP_CODEC_STOP);
    ata_dev_close(player->stream_fd);
    player->stream_fd = -1;
    free(player->data);
    player->data = nullptr;
    player->size = 0;
    player->position = 0;
    return 0;
}

int dsp_play_audio(void *context)
{
    audio_dev *dev = static_cast<audio_dev *>(context);
    if (!dev)
        return 0;
    for (dsp_player *p : dev->players) {
        if (p && p->playing && p->stream_fd >= 0)
            play_turn(p);
    }
    return 0;
}
