// sipagent's command line, its process-wide settings, the SIP timer keys of
// the configuration store, the scratch buffer and the IPv4 address parser.
//
// Settings owned by other modules are used through their headers: the
// scramblers' gi_rc4_crypt, gs_rc4_key, gi_fast_crypt, gi_avs_crypt,
// gi_n2c_crypt, gi_et263_crypt, gi_et263_crypt_t and gi_et263_crypt_l.
#ifndef SRC_OPTIONS_H
#define SRC_OPTIONS_H

#include <netinet/in.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_NUMBERS 4

// The command-line values. Texts point into argv, except the secrets
// (passwords, the relay password, the RC4 key): those are copies, and their
// text in argv is wiped. A text that was not given is null, except login
// names, passwords and display names, which parse_cmd turns into "".
// Defaults are applied by the readers.
typedef struct cmd_options {
    const char *server;                    // -s: registrar, host[:port]
    const char *domain;                    // --domain
    const char *proxy;                     // --proxy
    const char *stun_server;               // -x: host[:port]; given = STUN mode
    const char *dial_digits[CMD_NUMBERS];  // -u/--u1..--u4; absent = no such number
    const char *display_name[CMD_NUMBERS]; // -n/--n1..--n4
    const char *login_name[CMD_NUMBERS];   // -l/--l1..--l4
    const char *password[CMD_NUMBERS];     // -p/--p1..--p4
    const char *ui;                        // --ui: UI peer path template (default "/tmp/.ippui%d")
    const char *mg;                        // --mg: gateway path template (default "/tmp/mg%d")
    const char *port_forward;              // --portfwd: public address[:port]
    const char *local_port;                // --lport (default 5060)
    const char *forward_number;            // -f
    const char *forward_mode;              // -t, decimal, 0 off
    const char *expires;                   // -e (default "300")
    const char *subscribe_expiry;          // --subscribe-expiry (default 3600; 0 gives 3600)
    const char *obd_proxy;                 // --obdproxy
    const char *mwi;                       // --mwi, decimal
    const char *agent;                     // --agent
    char *relay_servers;                   // --relay-server: "host[:port],..."; split in place
    int32_t relay_port;                    // --relay-port; 0 when not given
    const char *relay_user;                // --relay-user
    const char *relay_passwd;              // --relay-passwd
    int32_t relay_encrypt;                 // --relay-encrypt
} cmd_options;

// Process-wide settings (initial values in options.cpp).
extern int gi_old_ui;
extern int gi_is_waiting;
extern int gi_invite_non_sdp;
extern int gi_dtmf_pt;
extern int gi_spam_filter;
extern int gi_is_stun;
extern int gi_max_pending_call;
extern int gi_outband_dtmf_type;
extern int gi_pound_key_as_digit;
extern int gi_no_keepalive;
extern int gi_ptime;
extern int gi_set_ptime;
extern int gi_pmode;
extern int gi_backup_svr;
extern int gi_omode;
extern int gi_tos;
extern int gi_reg_send_star;
extern int gi_disable_route_field;
extern int gi_update_system_time;
extern int gi_register_retry_interval; // s
extern int gi_p2p;
extern int gi_virtual_rb_tone;
extern int gi_user_agent;
extern int gi_no_ui;
extern int gi_ignore_contact;
extern int gi_mul_svr;
extern int gi_mul_num;
extern int gi_t38;
extern int gi_srv;
extern int gi_lc_music_on_hold;
extern int gi_dispatch;
extern int gi_ignore_reg_409;
extern int gi_alias_codec;
extern int gi_pending_lbc;
extern int gi_default_line;
extern int gi_user_type;
extern int gi_login_logout;
extern int gi_reg_mode;
extern int gi_exp_mode;
extern int gi_link_test;
extern int gi_dial_on_hold;
extern int gi_early_media;
extern int gi_auto_idle; // ms
extern int gi_remote_pid;
extern int gi_gateway;
extern int gi_syscfg_type; // 1 environment, 2 configuration store
extern int gi_vos_crypt;
// The scramblers' switches and keys (--fast-crypt, --rc4-crypt and --rc4-key,
// --et263-crypt with its type and depth, --avs-crypt, --n2c-crypt).
extern int gi_fast_crypt;
extern int gi_rc4_crypt;
extern const char *gs_rc4_key;
extern int gi_et263_crypt;
extern int gi_et263_crypt_t;
extern int gi_et263_crypt_l;
extern int gi_avs_crypt;
extern int gi_n2c_crypt;
extern char *gs_dial_digits;        // heap text from the UI word "PNUM", or null
extern int gi_caller_drop_call_exp; // ms, 0 off
extern int unanswer_exp;            // ms
extern int unanswer_fw_exp;         // ms
extern int keepalive_exp;           // s

// The built-in spam expression and its compiled form (compiled by app_init).
extern const char *gs_spam_pattern;
extern regex_t gt_regex;

// The scratch buffer of receive paths and text builders: GS_BUFFER_SIZE
// bytes, made by app_init, never freed. Valid only until its next use.
#define GS_BUFFER_SIZE 65535
extern char *gs_buffer;

// Stack timer values as read from the store, -1 where the key is absent:
// what set_osip_default_value hands to the transaction layer.
typedef struct osip_timer_keys {
    int t1, t2, non_invite_exp, invite_exp;
} osip_timer_keys;
extern osip_timer_keys g_osip_timer_keys;

// Reads the SIP timer and behaviour keys from the configuration store and
// hands the stack timers to the transaction layer; gives keepalive_exp.
int set_osip_default_value(void);

// Clears the record and reads the whole command line into it and the
// settings. 0; CMD_HELP for --help; CMD_USAGE_ERROR when an option is
// unknown or lacks its argument (getopt has said which on standard error);
// -1 when a value is refused (logged).
#define CMD_USAGE_ERROR -2
#define CMD_HELP -3
int parse_cmd(int argc, char **argv, cmd_options *options);
// The options in one screen of text.
void parse_cmd_usage(FILE *out);

// A port text: 1 to 5 decimal digits, 0 to 65535; else -1.
int parse_port(const char *text);

// Configuration value of a key, the one reader of line, account and codec
// keys: environment with gi_syscfg_type 1 (--envcfg), store with 2
// (--syscfg), else null. Borrowed.
const char *getcfg(const char *name);

// "a.b.c.d[:port]" (port decimal, 5060 without ':') to an AF_INET address;
// 0, or -1 for a text that is not a dotted address or a bad port. The text
// is not changed.
int parse_sockaddr_in(const char *text, struct sockaddr_in *address);

#ifdef __cplusplus
}
#endif

#endif
