/*
 * Runs a telephone line's channel from creation through key input to dialling. Key records from
 * the control device, and keys from the software detector, meet in fxo_channel_processKey, which
 * drops repeats that come too soon and emits the rest as events on the channel. Outgoing numbers
 * are rewritten by the dial plan and sent with ipp_send. The hook functions keep in_use, the LED
 * and the group client in step with the call.
 */
#include "fxo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uilink.h"
#include "cli.h"
#include "console.h"
#include "coordinator.h"
#include "dial_plan.h"
#include "fxo_state.h"
#include "fxo_utils.h"
#include "gpio.h"
#include "gsm.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "syscfg.h"

namespace {

// Consecutive failed reads of any control device; the device is taken as
// gone after this many.
int ctl_read_failures = 0;
constexpr int kMaxCtlReadFailures = 130;

// Needed because the zero left by calloc would read as an earlier press of digit 0.
constexpr unsigned char kNoKey = 0xff;

} // namespace

// Returns null when memory, the control device or the callback cannot be had, releasing what was
// taken so far. Lines count from 0 here, while configuration names count from 1.
fxo_channel *fxo_create(int line)
{
    ATA_TRACE("!!! FXO create: %d!!!!", line);
    auto *ch = static_cast<fxo_channel *>(calloc(1, sizeof(fxo_channel)));
    if (!ch) {
        ATA_SYSERR();
        return nullptr;
    }
    ch->last_key = kNoKey;
    // 0 is a valid descriptor, so -1 marks no stream.
    ch->player.stream_fd = -1;
    char path[128];
    if (gw_pathf(path, sizeof(path), GW_PATH_VPDSPCTL_FMT, line) < 0) {
        free(ch);
        return nullptr;
    }
    int fd = ata_dev_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        ATA_LOG(4, "%s:%m", path);
        free(ch);
        return nullptr;
    }
    // Must be set before get_fxo_io_params, which builds the configuration name from it.
    ch->line = line;
    get_fxo_io_params(ch);

    char ui_path[128];
    if (gw_pathf(ui_path, sizeof(ui_path), GW_PATH_UI_FMT, line) < 0 || !callback_create(ch, ui_path)) {
        ATA_LOG(4, "FXO callback create unsuccessfully!");
        ata_dev_close(fd);
        free(ch);
        return nullptr;
    }
    register_sock(fd, 1, ch, fxo_callback);

    ch->player.ctl_fd = fd;
    vpdsp_gpio_config(fd);
    register_audio(&ch->player, line);
    register_channel(line, CHANNEL_KIND_FXO, ch);
    ch->line_led = create_led(ch->led_id);
    // Starts the line as free. group_client is still null here, so keepAlive is skipped.
    fxo_hook_down(ch);
    dtmf_encode_detect(fd, 1);
    dtmf_detect_init(ch);
    gsm_init(ch);
    ch->group_client = cli_create(ch);
    ata_state_machine_init(ch);
    _ata_load_state(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return ch;
}

int fxo_callback(void *context, int events, int fd)
{
    auto *ch = static_cast<fxo_channel *>(context);
    unsigned char rec[128];
    ssize_t n = read(fd, rec, sizeof(rec));
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // End of file counts as a failure as well; EAGAIN and EINTR do not. The 130th failure in a
        // row ends the whole process, not just this line.
        if (++ctl_read_failures >= kMaxCtlReadFailures) {
            ATA_SYSERR();
            exit(-1);
        }
        return 0;
    }
    ctl_read_failures = 0;
    // The length check covers bytes 6 and 7, read below.
    if (!(events & 1) || n < 8 || rec[0] != 0xEA || (rec[1] & 0x10))
        return 0;
    int key = rec[6];
    // Low byte first: 0x34, 0x12 gives 0x1234.
    int timestamp = rec[4] | (rec[5] << 8);
    if (!fxo_in_password_state(ch))
        ATA_TRACE("dtmf detected: %d (%d)", key, rec[7]);
    fxo_channel_processKey(ch, key, timestamp);
    return 0;
}

int fxo_hook_up(fxo_channel *ch, int send)
{
    // With send 0 only the local state changes and no "hd" goes out.
    if (send)
        ipp_send(ch, "hd");
    ch->in_use = 1;
    if (ch->line_led)
        ata_emit_event(ch->line_led, "HookUp", nullptr);
    ch->hot_line = 0;
    if (ch->group_client)
        keepAlive(ch->group_client);
    return 0;
}

int fxo_hook_down(fxo_channel *ch)
{
    ipp_send(ch, "hu");
    return fxo_line_free(ch);
}

int fxo_line_free(fxo_channel *ch)
{
    ch->in_use = 0;
    // The channel owns this heap string. Clearing the pointer keeps the next call from sending an
    // old number and prevents a second free.
    free(ch->caller_number);
    ch->caller_number = nullptr;
    if (ch->line_led)
        ata_emit_event(ch->line_led, "HookDown", nullptr);
    ch->hot_line = 0;
    if (ch->group_client)
        keepAlive(ch->group_client);
    return 0;
}

int send_call_party_id(fxo_channel *ch)
{
    const char *type = getsyscfg("ENDPOINT_TYPE");
    // For H323 nothing is sent and the number stays until the line is freed.
    if (type && strcmp(type, "H323") == 0)
        return 0;
    if (!ch->caller_number)
        return 0;
    // "RPID " takes 5 of the 127 usable characters; a number longer than 122 is cut.
    char text[128];
    snprintf(text, sizeof(text), "RPID %s", ch->caller_number);
    int rc = ipp_send(ch, text);
    // Freed even if sending failed, so a caller number is sent at most once.
    free(ch->caller_number);
    ch->caller_number = nullptr;
    return rc;
}

// Returns 1 when a configured number was dialled, 0 when there is none.
int fxo_mode_predefined_dial(fxo_channel *ch)
{
    const char *number = get_syscfg("L%d_FW_NUM_TO_VOIP", ch->line + 1);
    if (!number || !*number)
        return 0;
    // The store's text is borrowed until the next read: keep a copy.
    char copy[128];
    ata_strlcpy(copy, number, sizeof(copy));
    // 2 tells this call from the 1 set by fxo_hook_up; either value turns on the repeat filter for
    // keys.
    ch->in_use = 2;
    ipp_send(ch, "hd");
    send_call_party_id(ch);
    ipp_send(ch, copy);
    ch->hot_line = 1;
    if (ch->group_client)
        keepAlive(ch->group_client);
    return 1;
}

int fxo_dial_out(fxo_channel *ch, char *digits)
{
    if (!digits || !*digits)
        return -1;
    send_call_party_id(ch);
    // Static buffers keep 16 KB off the stack, but calls must not overlap.
    static char plan[8192];
    get_voip_dial_plan(ch->line, plan, sizeof(plan));
    if (use_load_digit_map()) {
        static char with_map[8192];
        // The loaded rules go in front, and since the first rule that applies wins, they take
        // precedence over the line's own plan.
        get_digit_map(with_map, sizeof(with_map), plan);
        memcpy(plan, with_map, sizeof(plan));
    }
    char number[128];
    ata_strlcpy(number, digits, sizeof(number));
    // Works on the copy, so the caller's digits stay unchanged. A non-empty full_rule is used
    // alone instead of the plan. A result of -1 does not stop the call: the number is still sent.
    int res = dial_plan_matching(number, sizeof(number), plan, ch->full_rule);
    if (res == DIAL_PLAN_STAR_CMD)
        res = handle_star_cmd(ch, number);
    // Cleared so that the next number is not rewritten by this one's rule.
    ch->full_rule[0] = '\0';
    ch->exact = 0;
    ATA_TRACE("res=%d fxo dial out%s", res, number);
    // The star command was handled, so nothing is dialled. If handle_star_cmd returned another
    // value, the number is sent as usual.
    if (res == DIAL_PLAN_STAR_CMD)
        return 0;
    return ipp_send(ch, number);
}

int get_fxo_io_params(fxo_channel *ch)
{
    const char *v = get_syscfg("O_L%d_LED", ch->line + 1);
    // Base 0 accepts decimal, 0x and octal forms: "0x10" gives 16, "010" gives 8. A missing entry
    // gives 0.
    ch->led_id = v ? (unsigned char)strtol(v, nullptr, 0) : 0;
    return 0;
}

int fxo_channel_processKey(fxo_channel *ch, int key, int timestamp)
{
    if (key < 0 || key > FXO_KEY_POUND || ch->ignore_dsp_keys)
        return -1;
    // While the line is free the filter is skipped and its record of the last key is not updated.
    if (ch->in_use && timestamp_cmp(ch, key, timestamp) < 0)
        return -1;
    char text[2] = {0, 0};
    const char *event;
    if (key == FXO_KEY_STAR) {
        text[0] = '*';
        event = "StarKeyPress";
    } else if (key == FXO_KEY_POUND) {
        text[0] = '#';
        event = "PoundKeyPress";
    } else {
        text[0] = (char)('0' + key);
        event = "DTMFKeyPress";
    }
    if (!fxo_in_password_state(ch))
        ATA_TRACE("key=%d %c", key, text[0]);
    ata_emit_event(ch, event, text);
    return 0;
}

// Returns -1 when the same key comes again too soon, else 0. A different key passes at once.
int timestamp_cmp(fxo_channel *ch, int key, int timestamp)
{
    // Monotonic seconds: a clock set by the operator must not open or close
    // the window.
    int64_t now = gw_now_ms();
    int rc = 0;
    if (ch->last_key != kNoKey && key == ch->last_key) {
        int64_t since = now - ch->last_key_ms;
        // The timestamp has only 16 bits and wraps, so gaps are compared only within 10 seconds of
        // the last key.
        if (since >= 0 && since < 10000) {
            int min_gap = syscfg_int("DTMF_MIN_TGAP", 5) * 4;
            // The mask handles the wrap: 65530 followed by 10 gives 16, below the default minimum
            // of 5 * 4 = 20, so the key is dropped. A setting of 0 filters nothing.
            int gap = (timestamp - ch->last_key_timestamp) & 0xffff;
            ATA_TRACE("pre_timestamp=%d timestamp=%d inv=%d min_gap=%d", ch->last_key_timestamp, timestamp, gap,
                      min_gap);
            if (gap < min_gap) {
                if (!fxo_in_password_state(ch))
                    ATA_TRACE("key %d filtered! %d/%d", key, gap, min_gap);
                ATA_CHECKPOINT();
                rc = -1;
            }
        }
    }
    // Updated for dropped keys too, so each repeat is measured from the one before. With a minimum
    // of 20, stamps 0, 15 and 30 give one key.
    ch->last_key = (unsigned char)key;
    ch->last_key_timestamp = timestamp & 0xffff;
    ch->last_key_ms = now;
    return rc;
}

int fxo_append_key(fxo_channel *ch, char key)
{
    size_t n = strnlen(ch->header.state_data, sizeof(ch->header.state_data));
    // A full buffer refuses the key and stays unchanged. The terminator can land at index
    // FXO_MAX_KEYS, so state_data needs one byte more than that.
    if (n >= FXO_MAX_KEYS)
        return -1;
    ch->header.state_data[n] = key;
    ch->header.state_data[n + 1] = '\0';
    return 0;
}

int fxo_in_password_state(const fxo_channel *ch)
{
    const char *s = ch->header.state_name;
    // A channel with no state name yet counts as not in a password state. Callers use this to keep
    // keyed passwords out of traces.
    return s && (strcmp(s, VOIP_AUTH_STATE_NAME) == 0 || strcmp(s, PSTN_AUTH_STATE_NAME) == 0);
}
