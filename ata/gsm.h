// The GSM module: serial port, AT command queue, the module's states and
// timers, calls and SMS.
#ifndef ATA_GSM_H
#define ATA_GSM_H

#include "utils.h"

struct fxo_channel;

// One queued AT command.
struct cmd {
    char *text;  // heap copy, without line end
    int delay;   // ms to wait after writing it
    int whole;   // an SMS body: written whole, not cut to a command's length
    int urgent;  // call control: goes ahead of set-up and status commands
};

struct gsm_module {
    ata_state_machine header;
    fxo_channel *channel;  // the channel that created it
    void *status_timer;    // 5000 ms: registration and signal, in turn
    void *queue_timer;     // drives the command queue
    datalist *cmd_queue;   // of cmd
};

// The one module of the device (null until the first channel binds it).
extern gsm_module *gsm;
// 1 while the module is registered with the network.
extern int gsm_login;

extern const ata_state_entry gsm_init_state[];
extern const ata_state_entry gsm_idle_state[];
extern const ata_state_entry gsm_pre_incall_state[];
extern const ata_state_entry gsm_incall_state[];

// Command lines longer than this are cut (SMS bodies excepted).
#define GSM_MAX_CMD 126
// The longest SMS text we send, in bytes.
#define GSM_SMS_MAX 160
#define GSM_DEFAULT_DELAY 1000

// Opens the port on the first call and makes the module; later calls return
// the same module (one module serves every channel).
gsm_module *gsm_init(fxo_channel *channel);
int emit_event_to_gsm(const char *event, void *argument);
// Queues a copy of text; a negative delay means 1000 ms. 0, or -1.
int gsm_push_cmd(const char *text, int delay);
// The same for a command of a call (AT+VTS and the like): it goes ahead of
// the queued set-up and status commands, behind earlier call commands. The
// pause after a set-up or status command holds it at most 1000 ms.
int gsm_push_call_cmd(const char *text, int delay);
// Asks the module for its call state (AT+CPAS) as a call command, unless
// that question is queued already. 0, or -1.
int gsm_query_call_state(void);
// Writes text and CR LF to the port at once.
int gsm_write(const char *text);
// Queues an SMS: AT+CMGS with the number (in quotes when quoted is 1, as
// given when 0), then the cleaned text closed by one Ctrl-Z.
int send_sms(const char *number, const char *text, int quoted);
// 2 for "SMS_MODE" "RELAY", 1 for "DIAL", else 0.
int sms_mode(void);
// "SMS_DIAL_ENABLE" as a decimal number, 0 when absent or empty.
int is_sms_dial(void);
int parse_tty_info(fxo_channel *channel, const char *line);
int handle_sms(const char *text);
int handle_sms_dial(const char *text);
int tty_init(fxo_channel *channel);
int tty_callback(void *channel, int events, int fd);
cmd *cmd_create(const char *text, int delay);
void cmd_destory(cmd *command);

// The state name of the module, or "" before it exists (the FIFO's "STATE").
const char *gsm_state_name(void);

// Tests: forgets the module and the port state (the framework's timers are
// released by appfw_reset).
void gsm_reset(void);

#endif
