/*
 * Turns the command line and stored configuration into a cmd_options record and a set of global
 * switches. parse_cmd walks the arguments with getopt_long and hands each option to take_option,
 * which puts texts into the record and most switches and numbers into the gi_ globals.
 * set_osip_default_value reads timer lengths from the configuration store, checks their ranges and
 * passes them to the SIP stack. getcfg picks its source by gi_syscfg_type, so --envcfg and
 * --syscfg must be parsed before it is called. Texts other than secrets are not copied: the record
 * points into argv, which has to outlive it.
 */
#include "options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "osip2.h"
#include "osipparser2.h"
#include "syscfg.h"

// The initial values in this block hold when an option is absent. parse_cmd does not restore them,
// so a second call in the same process keeps the switches that the first one set.
int gi_old_ui = 0;
int gi_is_waiting = 1;
int gi_invite_non_sdp = 1;
// Also the value that take_option falls back to when --dtmf gives 95 or less.
int gi_dtmf_pt = 101;
int gi_spam_filter = 0;
int gi_is_stun = 0;
int gi_max_pending_call = 2;
int gi_outband_dtmf_type = 0;
int gi_pound_key_as_digit = 0;
int gi_no_keepalive = 0;
int gi_ptime = -1;
int gi_set_ptime = -1;
int gi_pmode = 0;
int gi_backup_svr = 0;
int gi_omode = 0;
int gi_tos = 0;
int gi_reg_send_star = 0;
// gi_disable_route_field lives with the INVITE client, which reads it.
int gi_update_system_time = 0;
// Keep this equal to the fallback in take_option, so that a --rereg-inval below 1 acts like one
// that was not given.
int gi_register_retry_interval = 10;
int gi_p2p = 0;
int gi_virtual_rb_tone = 0;
int gi_user_agent = 0;
int gi_no_ui = 0;
int gi_ignore_contact = 0;
int gi_mul_svr = 0;
int gi_mul_num = 0;
int gi_t38 = 0;
int gi_srv = 0;
int gi_lc_music_on_hold = 1;
int gi_dispatch = 0;
int gi_ignore_reg_409 = 0;
int gi_alias_codec = 0;
int gi_pending_lbc = 0;
int gi_default_line = 0;
int gi_user_type = 0;
int gi_login_logout = 0;
int gi_reg_mode = 0;
int gi_exp_mode = 0;
int gi_link_test = 0;
int gi_dial_on_hold = 1;
int gi_early_media = 0;
int gi_auto_idle = 0;
int gi_remote_pid = 0;
int gi_gateway = 0;
int gi_syscfg_type = 0;
int gi_vos_crypt = 0;
// The scramblers' switches and keys.
int gi_avs_crypt = 0;
int gi_et263_crypt = 0;
int gi_et263_crypt_t = 1;
int gi_et263_crypt_l = 40;
int gi_fast_crypt = 0;
int gi_n2c_crypt = 0;
int gi_rc4_crypt = 0;
// A literal at first and later a copy held by secret_copies, so no user of this pointer may free
// it.
const char *gs_rc4_key = "";
char *gs_dial_digits = nullptr;
int gi_caller_drop_call_exp = 0;
// In ms, like the next one. set_osip_default_value overwrites both, even when their keys are
// absent.
int unanswer_exp = 180000;
int unanswer_fw_exp = 30000;
int keepalive_exp = 10;

// Three alternatives separated by "|", for a 486 answer, a CANCEL and a BYE. The bar has this
// meaning only in an extended regular expression, so the pattern must be compiled as one. The
// bracket pairs make single words match in either case, while the rest is case-sensitive.
const char *gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt]"
    ".*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0"
    "|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr]"
    ".*SJLabs-SJPhone/1.0"
    "|[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";
regex_t gt_regex;

char *gs_buffer = nullptr;

// -1 means that there is no configured value for that timer. set_osip_default_value replaces the
// whole record at once.
osip_timer_keys g_osip_timer_keys = {-1, -1, -1, -1};

namespace {

// The key's value when it has at least one character, else null.
const char *key_text(const char *key)
{
    // An empty value counts as absent, so emptying a key selects the caller's value for an absent
    // key and not the one for a number out of range.
    const char *v = getsyscfg(key);
    return (v && v[0]) ? v : nullptr;
}

// A key's number in any base, in ms (scale 1 or 1000); out-of-range values
// (negative texts included) give fallback, an absent key gives absent.
// Large numbers are checked before scaling so that none wraps into range.
int key_ms(const char *key, long scale, long low, long high, int fallback, int absent)
{
    const char *v = key_text(key);
    if (!v)
        return absent;
    errno = 0;
    // strtoul turns "-1" into the largest unsigned long and a text without digits into 0. The
    // first fails the upper check; the second fails the lower one, because the callers here pass a
    // low of at least 1.
    unsigned long n = strtoul(v, nullptr, 0);
    // For UNANSWER_EXP the limit is 600000 / 1000 = 600. "700" stops here and gives the fallback
    // 32000, "45" goes on and gives 45000, and "10" becomes 10000, which is below the low bound of
    // 32000 and so also gives 32000.
    if (errno == ERANGE || n > (unsigned long)(high / scale))
        return fallback;
    long ms = (long)n * scale;
    return (ms < low || ms > high) ? fallback : (int)ms;
}

// Decimal with atoi's reading, clamped to int instead of overflowing.
int to_int(const char *text, int base = 10)
{
    if (!text)
        return 0;
    errno = 0;
    // The base decides how prefixes are read: "0x10" is 0 in base 10 and 16 in base 0. A text
    // without digits gives 0, so callers cannot tell it from a real zero.
    long v = strtol(text, nullptr, base);
    // long may be wider than int. There a plain cast would turn 4294967297 into 1, where this
    // gives INT_MAX.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Copies of the secrets of the command line (passwords, keys). Their text
// in argv is wiped at once: /proc/PID/cmdline is readable by every local
// user. The copies live for the process.
std::vector<char *> &secret_copies()
{
    // The vector itself is on the heap, so no destructor runs at exit and the list of copies stays
    // valid for code that still runs then.
    static std::vector<char *> *v = new std::vector<char *>; // never destroyed
    return *v;
}

const char *keep_secret(const char *arg)
{
    if (!arg)
        return nullptr;
    // The copy has to be made before the wipe, since both work on the same memory.
    char *copy = strdup(arg);
    if (!copy) {
        klog("no memory for a secret of the command line");
        exit(-1);
    }
    secret_copies().push_back(copy);
    // optarg points into argv (the word itself, or behind "=" or the letter).
    char *text = const_cast<char *>(arg);
    // Only the value is cleared: with --rc4-key=KEY the name in front of "=" stays readable.
    // Whoever reads argv after this finds an empty text, so the returned copy is the one to use.
    memset(text, 0, strlen(text));
    return copy;
}

// Whether the command line had a value that is not used, as opposed to
// options that are unknown or lack their argument.
bool g_bad_value;

// Long options, dispatched by their position in this table.
enum opt_id {
    // Starts above the range of a character, so that no long option's id can equal a short
    // option's letter or the '?' that getopt_long returns for an error.
    O_UI = 256,
    O_MG,
    O_OLDUI,
    O_LPORT,
    O_ENVCFG,
    O_SYSCFG,
    O_PROXY,
    O_DOMAIN,
    O_NEWUI,
    O_DTMF,
    O_NOWAIT,
    O_OBDPROXY,
    O_SPAM,
    O_MWI,
    O_MODE,
    O_OBDDTMF,
    O_PORTFWD,
    O_PKEY,
    O_NOALIVE,
    O_PTIME,
    O_PMODE,
    O_AGENT,
    O_TOS,
    O_RELAY_SERVER,
    O_RELAY_PORT,
    O_RELAY_USER,
    O_RELAY_PASSWD,
    O_RELAY_ENCRYPT,
    O_RETRIEVE_DISABLE,
    O_UPDATE_SYSTIME,
    O_REREG_INVAL,
    O_P2P,
    O_VRB,
    O_RC4_CRYPT,
    O_RC4_KEY,
    O_NO_UI,
    O_BACKUP_SVR,
    O_IGNORE_CONTACT,
    O_FAST_CRYPT,
    O_MUL_SVR,
    O_T38,
    O_SUBSCRIBE_EXPIRY,
    O_DNSSRV_ENABLE,
    O_MUSIC_ON_HOLD,
    O_DISPATCH,
    O_REG_409_IGNORE,
    // The four ids of each of the groups U, L, P and N must stay together and in order, because
    // take_option subtracts the first id of the group to get an array index.
    O_U1,
    O_U2,
    O_U3,
    O_U4,
    O_L1,
    O_L2,
    O_L3,
    O_L4,
    O_P1,
    O_P2,
    O_P3,
    O_P4,
    O_N1,
    O_N2,
    O_N3,
    O_N4,
    O_MUL_NUM,
    O_ALIAS_CODEC,
    O_PENDING_LBC,
    O_DF_LINE,
    O_USER_TYPE,
    O_LOGIN_LOGOUT,
    O_REG_MODE,
    O_EXP_MODE,
    O_LINK_TEST,
    O_ET263_CRYPT,
    O_ET263_CRYPT_TYPE,
    O_ET263_CRYPT_DEP,
    O_VOS_CRYPT,
    O_AVS_CRYPT,
    O_DIAL_ON_HOLD,
    O_EARLY_MEDIA,
    O_N2C_CRYPT,
    O_AUTO_IDLE,
    O_REMOTE_PID,
    O_GATEWAY,
    O_HELP,
};

// The null third field makes getopt_long return the id itself instead of storing it in a variable.
// The id, not the row's place in the table, selects the case in take_option.
#define ARG(name, id)                                                                                                  \
    {                                                                                                                  \
        name, required_argument, nullptr, id                                                                           \
    }
#define FLAG(name, id)                                                                                                 \
    {                                                                                                                  \
        name, no_argument, nullptr, id                                                                                 \
    }

// getopt_long also accepts a shortened name as long as it is unambiguous, for example --dom for
// --domain, and an exact name wins over longer ones, as --p2 does over --p2p. A new entry can
// therefore make a short form that worked before ambiguous. The row of zeros at the end is needed,
// since it is how getopt_long finds the end of the table.
const struct option long_options[] = {
    ARG("ui", O_UI),
    ARG("mg", O_MG),
    FLAG("oldui", O_OLDUI),
    ARG("lport", O_LPORT),
    FLAG("envcfg", O_ENVCFG),
    FLAG("syscfg", O_SYSCFG),
    ARG("proxy", O_PROXY),
    ARG("domain", O_DOMAIN),
    FLAG("newui", O_NEWUI),
    ARG("dtmf", O_DTMF),
    FLAG("nowait", O_NOWAIT),
    ARG("obdproxy", O_OBDPROXY),
    FLAG("spam", O_SPAM),
    ARG("mwi", O_MWI),
    ARG("mode", O_MODE),
    ARG("obddtmf", O_OBDDTMF),
    ARG("portfwd", O_PORTFWD),
    FLAG("pkey", O_PKEY),
    FLAG("noalive", O_NOALIVE),
    ARG("ptime", O_PTIME),
    ARG("pmode", O_PMODE),
    ARG("agent", O_AGENT),
    ARG("tos", O_TOS),
    ARG("relay-server", O_RELAY_SERVER),
    ARG("relay-port", O_RELAY_PORT),
    ARG("relay-user", O_RELAY_USER),
    ARG("relay-passwd", O_RELAY_PASSWD),
    FLAG("relay-encrypt", O_RELAY_ENCRYPT),
    FLAG("retrieve-disable", O_RETRIEVE_DISABLE),
    FLAG("update-systime", O_UPDATE_SYSTIME),
    ARG("rereg-inval", O_REREG_INVAL),
    FLAG("p2p", O_P2P),
    FLAG("vrb", O_VRB),
    FLAG("rc4-crypt", O_RC4_CRYPT),
    ARG("rc4-key", O_RC4_KEY),
    FLAG("no-ui", O_NO_UI),
    FLAG("backup_svr", O_BACKUP_SVR),
    FLAG("ignore_contact", O_IGNORE_CONTACT),
    FLAG("fast-crypt", O_FAST_CRYPT),
    FLAG("mul-svr", O_MUL_SVR),
    FLAG("t38", O_T38),
    ARG("subscribe-expiry", O_SUBSCRIBE_EXPIRY),
    FLAG("dnssrv-enable", O_DNSSRV_ENABLE),
    ARG("music-on-hold", O_MUSIC_ON_HOLD),
    FLAG("dispatch", O_DISPATCH),
    FLAG("reg_409_ignore", O_REG_409_IGNORE),
    ARG("u1", O_U1),
    ARG("u2", O_U2),
    ARG("u3", O_U3),
    ARG("u4", O_U4),
    ARG("l1", O_L1),
    ARG("l2", O_L2),
    ARG("l3", O_L3),
    ARG("l4", O_L4),
    ARG("p1", O_P1),
    ARG("p2", O_P2),
    ARG("p3", O_P3),
    ARG("p4", O_P4),
    ARG("n1", O_N1),
    ARG("n2", O_N2),
    ARG("n3", O_N3),
    ARG("n4", O_N4),
    FLAG("mul-num", O_MUL_NUM),
    FLAG("alias-codec", O_ALIAS_CODEC),
    FLAG("pending-lbc", O_PENDING_LBC),
    ARG("df-line", O_DF_LINE),
    ARG("user-type", O_USER_TYPE),
    FLAG("login-logout", O_LOGIN_LOGOUT),
    ARG("reg-mode", O_REG_MODE),
    ARG("exp-mode", O_EXP_MODE),
    FLAG("link-test", O_LINK_TEST),
    FLAG("et263-crypt", O_ET263_CRYPT),
    ARG("et263-crypt-type", O_ET263_CRYPT_TYPE),
    ARG("et263-crypt-dep", O_ET263_CRYPT_DEP),
    FLAG("vos-crypt", O_VOS_CRYPT),
    FLAG("avs-crypt", O_AVS_CRYPT),
    ARG("dial-on-hold", O_DIAL_ON_HOLD),
    FLAG("early-media", O_EARLY_MEDIA),
    FLAG("n2c-crypt", O_N2C_CRYPT),
    ARG("auto-idle", O_AUTO_IDLE),
    FLAG("remote-pid", O_REMOTE_PID),
    FLAG("gateway", O_GATEWAY),
    FLAG("help", O_HELP),
    {nullptr, 0, nullptr, 0},
};

#undef ARG
#undef FLAG

// What a command line asks beyond its options: 0, or CMD_USAGE_ERROR or
// CMD_HELP.
int g_usage;

// Applies one result of getopt_long. arg is null for options declared with FLAG, so only cases for
// options that take an argument may rely on it. Options are applied in the order given, so when
// two of them write the same field the later one wins, as with --envcfg and --syscfg or --oldui
// and --newui.
void take_option(int c, const char *arg, cmd_options *o)
{
    switch (c) {
    case 's':
        o->server = arg;
        break;
    case 'x':
        o->stun_server = arg;
        break;
    case 'u':
        o->dial_digits[0] = arg;
        break;
    case 'n':
        o->display_name[0] = arg;
        break;
    case 'l':
        o->login_name[0] = arg;
        break;
    case 'p':
        // The copy is stored and not arg, whose text is blank once keep_secret returns.
        o->password[0] = keep_secret(arg);
        break;
    case 'f':
        o->forward_number = arg;
        break;
    case 't':
        o->forward_mode = arg;
        break;
    case 'e':
        o->expires = arg;
        break;
    case 'r':
        // Base 0, as for --tos, so hexadecimal and octal texts work too: "0x10" gives 16 and "010"
        // gives 8.
        gi_disable_route_field = to_int(arg, 0);
        break;
    case O_UI:
        o->ui = arg;
        break;
    case O_MG:
        o->mg = arg;
        break;
    case O_OLDUI:
        gi_old_ui = 1;
        break;
    case O_LPORT:
        o->local_port = arg;
        break;
    case O_ENVCFG:
        gi_syscfg_type = 1;
        break;
    case O_SYSCFG:
        gi_syscfg_type = 2;
        break;
    case O_PROXY:
        o->proxy = arg;
        break;
    case O_DOMAIN:
        o->domain = arg;
        break;
    case O_NEWUI:
        gi_old_ui = 2;
        klog_red("New UI");
        break;
    case O_DTMF:
        gi_dtmf_pt = to_int(arg);
        // RTP's dynamic payload types begin at 96. A number of 95 or less, including the 0 from a
        // text without digits, becomes 101, while 96 is kept.
        if (gi_dtmf_pt <= 95)
            gi_dtmf_pt = 101;
        break;
    case O_NOWAIT:
        gi_is_waiting = 0;
        break;
    case O_OBDPROXY:
        o->obd_proxy = arg;
        break;
    case O_SPAM:
        gi_spam_filter = 1;
        break;
    case O_MWI:
        o->mwi = arg;
        break;
    case O_MODE:
        gi_omode = to_int(arg);
        break;
    case O_OBDDTMF:
        gi_outband_dtmf_type = to_int(arg);
        break;
    case O_PORTFWD:
        o->port_forward = arg;
        break;
    case O_PKEY:
        gi_pound_key_as_digit = 1;
        break;
    case O_NOALIVE:
        gi_no_keepalive = 1;
        break;
    case O_PTIME:
        gi_ptime = to_int(arg);
        break;
    case O_PMODE:
        gi_pmode = to_int(arg);
        if (gi_pmode == 1)
            gi_reg_send_star = 1;
        break;
    case O_AGENT:
        o->agent = arg;
        // An empty text is still stored in the record but does not set the switch.
        if (arg && arg[0])
            gi_user_agent = 1;
        break;
    case O_TOS:
        gi_tos = to_int(arg, 0);
        break;
    case O_RELAY_SERVER:
        o->relay_servers = const_cast<char *>(arg);
        break;
    case O_RELAY_PORT:
        o->relay_port = parse_port(arg);
        // parse_port gives -1 for a malformed text and 0 for "0", and both are refused. Parsing
        // goes on, so the options that follow still take effect, and parse_cmd reports the refusal
        // at its end.
        if (o->relay_port < 1) {
            klog("--relay-port %s refused: a port is 1 to 65535", arg ? arg : "");
            o->relay_port = 0;
            g_bad_value = true;
        }
        break;
    case O_RELAY_USER:
        o->relay_user = arg;
        break;
    case O_RELAY_PASSWD:
        o->relay_passwd = keep_secret(arg);
        break;
    case O_RELAY_ENCRYPT:
        o->relay_encrypt = 1;
        break;
    case O_RETRIEVE_DISABLE:
        break;
    case O_UPDATE_SYSTIME:
        gi_update_system_time = 1;
        break;
    case O_REREG_INVAL:
        gi_register_retry_interval = to_int(arg);
        if (gi_register_retry_interval < 1)
            gi_register_retry_interval = 10;
        break;
    case O_P2P:
        gi_p2p = 1;
        break;
    case O_VRB:
        gi_virtual_rb_tone = 1;
        break;
    case O_RC4_CRYPT:
        gi_rc4_crypt = 1;
        break;
    case O_RC4_KEY:
        gs_rc4_key = keep_secret(arg);
        break;
    case O_NO_UI:
        gi_no_ui = 1;
        break;
    case O_BACKUP_SVR:
        gi_backup_svr = 1;
        break;
    case O_IGNORE_CONTACT:
        gi_ignore_contact = 1;
        break;
    case O_FAST_CRYPT:
        gi_fast_crypt = 1;
        break;
    case O_MUL_SVR:
        gi_mul_svr = 1;
        break;
    case O_T38:
        gi_t38 = 1;
        break;
    case O_SUBSCRIBE_EXPIRY:
        o->subscribe_expiry = arg;
        break;
    case O_DNSSRV_ENABLE:
        gi_srv = 1;
        break;
    case O_MUSIC_ON_HOLD:
        gi_lc_music_on_hold = to_int(arg);
        break;
    case O_DISPATCH:
        gi_dispatch = 1;
        break;
    case O_REG_409_IGNORE:
        gi_ignore_reg_409 = 1;
        break;
    case O_U1:
    case O_U2:
    case O_U3:
    case O_U4:
        // --u1 goes to slot 0 and --u4 to slot 3, so the arrays need at least four slots. Slot 0
        // is shared with -u, as it is for the letters l, p and n in their groups.
        o->dial_digits[c - O_U1] = arg;
        break;
    case O_L1:
    case O_L2:
    case O_L3:
    case O_L4:
        o->login_name[c - O_L1] = arg;
        break;
    case O_P1:
    case O_P2:
    case O_P3:
    case O_P4:
        o->password[c - O_P1] = keep_secret(arg);
        break;
    case O_N1:
    case O_N2:
    case O_N3:
    case O_N4:
        o->display_name[c - O_N1] = arg;
        break;
    case O_MUL_NUM:
        gi_mul_num = 1;
        break;
    case O_ALIAS_CODEC:
        gi_alias_codec = 1;
        break;
    case O_PENDING_LBC:
        gi_pending_lbc = 1;
        break;
    case O_DF_LINE:
        gi_default_line = to_int(arg);
        break;
    case O_USER_TYPE:
        gi_user_type = to_int(arg);
        break;
    case O_LOGIN_LOGOUT:
        gi_login_logout = 1;
        break;
    case O_REG_MODE:
        gi_reg_mode = to_int(arg);
        break;
    case O_EXP_MODE:
        gi_exp_mode = to_int(arg);
        break;
    case O_LINK_TEST:
        gi_link_test = 1;
        break;
    case O_ET263_CRYPT:
        gi_et263_crypt = 1;
        break;
    case O_ET263_CRYPT_TYPE:
        gi_et263_crypt_t = to_int(arg);
        break;
    case O_ET263_CRYPT_DEP:
        gi_et263_crypt_l = to_int(arg);
        break;
    case O_VOS_CRYPT:
        gi_vos_crypt = 1;
        break;
    case O_AVS_CRYPT:
        gi_avs_crypt = 1;
        break;
    case O_DIAL_ON_HOLD:
        gi_dial_on_hold = to_int(arg);
        break;
    case O_EARLY_MEDIA:
        gi_early_media = 1;
        break;
    case O_N2C_CRYPT:
        gi_n2c_crypt = 1;
        break;
    case O_AUTO_IDLE:
        gi_auto_idle = to_int(arg);
        break;
    case O_REMOTE_PID:
        gi_remote_pid = 1;
        break;
    case O_GATEWAY:
        gi_gateway = 1;
        // Implies --p2p, so a test of gi_p2p also covers a gateway.
        gi_p2p = 1;
        break;
    case O_HELP:
        // An error seen earlier is kept, and the default case overwrites CMD_HELP, so a line with
        // both --help and an unknown option counts as an error in either order.
        if (!g_usage)
            g_usage = CMD_HELP;
        break;
    default:
        // '?': getopt has said why on standard error.
        g_usage = CMD_USAGE_ERROR;
        break;
    }
}

} // namespace

extern "C" int set_osip_default_value(void)
{
    osip_timer_keys k;
    // For these four, an absent key gives -1 but a present one that is out of range gives a fixed
    // fallback. RETRANSMIT_T1 set to "100" is below 200 and so becomes 500, not the stack's own
    // value.
    k.t1 = key_ms("RETRANSMIT_T1", 1, 200, 2000, 500, -1);
    k.t2 = key_ms("RETRANSMIT_T2", 1, 2000, 8000, 4000, -1);
    k.non_invite_exp = key_ms("NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000, -1);
    k.invite_exp = key_ms("INVITE_TS_EXP", 1000, 5000, 360000, 180000, -1);
    unanswer_exp = key_ms("UNANSWER_EXP", 1000, 32000, 600000, 32000, 180000);
    unanswer_fw_exp = key_ms("UNANSWER_FW_EXP", 1000, 5000, 600000, 30000, 30000);
    // 0 results both from an absent key and from one out of range. The upper limit is INT_MAX /
    // 1000 = 2147483 seconds, and the 2147483000 ms that it gives still fit an int.
    gi_caller_drop_call_exp = key_ms("CALLEE_UNANSWER_EXP", 1000, 16000, INT_MAX, 0, 0);
    const char *pound = key_text("SIP_MSG_POUND_AS_POUND");
    // Needs exactly the text "1"; other values leave the stack's setting untouched.
    if (pound && strcmp(pound, "1") == 0)
        set_osip_pound_as_alphanum(1);
    // Scale 1 keeps the number as written. 1 to 600 are accepted, and 10 is used for an absent key
    // and for other values alike.
    keepalive_exp = key_ms("SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10, 10);

    g_osip_timer_keys = k;
    klog("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", k.t1, k.t2, k.invite_exp, k.non_invite_exp, unanswer_exp);
    // Once, before any transaction exists; -1 keeps the stack's own value.
    set_osip_timer_value(k.t1, k.t2, k.non_invite_exp, k.invite_exp);
    return keepalive_exp;
}

extern "C" int parse_cmd(int argc, char **argv, cmd_options *options)
{
    if (!options)
        return -1;
    // Cleared before the arguments are looked at, so a call with no argv also leaves a defined
    // record. On that early return the account texts are null, because the loop that fills in
    // empty strings has not run.
    memset(options, 0, sizeof *options);
    if (argc < 1 || !argv)
        return 0;
    g_usage = 0;
    g_bad_value = false;
    optind = 0; // full re-initialisation of getopt's state
    for (;;) {
        int index = 0;
        // Each letter has a colon, so every short option takes an argument. -1 marks the end of
        // the options; words that belong to no option are then ignored.
        int c = getopt_long(argc, argv, "s:x:u:n:l:p:f:t:e:r:", long_options, &index);
        if (c == -1)
            break;
        take_option(c, optarg, options);
    }
    // Readers of these three arrays need no null test after a full parse. dial_digits is left out
    // on purpose of the loop: null there still tells that no digits were given.
    for (int i = 0; i < CMD_NUMBERS; i++) {
        if (!options->login_name[i])
            options->login_name[i] = "";
        if (!options->password[i])
            options->password[i] = "";
        if (!options->display_name[i])
            options->display_name[i] = "";
    }
    // Usage results come before a refused value: an unknown option together with a bad
    // --relay-port gives CMD_USAGE_ERROR. The record is filled in either case.
    if (g_usage)
        return g_usage;
    return g_bad_value ? -1 : 0;
}

extern "C" void parse_cmd_usage(FILE *out)
{
    if (!out)
        return;
    // fputs prints the text as it stands, so the %d in the line about paths reaches the user
    // literally. With a printf function each of them would have to be doubled.
    fputs("usage: sipagent [options]\n"
          "  -s HOST[:PORT] registrar   --proxy HOST  --obdproxy HOST  --domain DOMAIN\n"
          "  -u/--u1..--u4 dial digits  -l/--l1..--l4 login  -p/--p1..--p4 password\n"
          "  -n/--n1..--n4 display name -e S expiry  --subscribe-expiry S  --mwi N\n"
          "  -x HOST[:PORT] STUN server --portfwd IP[:PORT]  --lport PORT (1-65535)\n"
          "  -f NUMBER -t MODE forwarding  -r N no Route headers  --agent TEXT\n"
          "  --ui PATH --mg PATH  line paths, %d = line (/tmp/.ippui%d, /tmp/mg%d)\n"
          "  --no-ui        one line; without --ui, words come from standard input\n"
          "  --envcfg --syscfg  lines and accounts from the environment or store\n"
          "  --oldui --newui  UI dialect  --mode 1-5  line tables  --dispatch\n"
          "  --dtmf PT --obddtmf 0-3 --pkey  DTMF   --ptime MS --t38 --early-media\n"
          "  --nowait --p2p --gateway --pmode N --reg-mode N --exp-mode N\n"
          "  --mul-svr --mul-num --backup_svr --alias-codec --pending-lbc\n"
          "  --rereg-inval S --reg_409_ignore --login-logout --update-systime\n"
          "  --df-line N --user-type N --noalive --link-test --remote-pid --vrb\n"
          "  --music-on-hold N --dial-on-hold N --auto-idle MS --ignore_contact\n"
          "  --relay-server HOST[:PORT],... --relay-port PORT --relay-user USER\n"
          "  --relay-passwd PASSWORD --relay-encrypt   --spam   --tos N\n"
          "  --fast-crypt --rc4-crypt --rc4-key KEY --vos-crypt --avs-crypt\n"
          "  --n2c-crypt --et263-crypt --et263-crypt-type N --et263-crypt-dep N\n"
          "  --help         this text\n"
          "It needs /etc/resolv.conf and /etc/hosts (below $GW_ROOT when set).\n",
          out);
}

extern "C" int parse_port(const char *text)
{
    // Decimal digits only: no sign, no blank, no empty text, nothing past 65535.
    if (!text || !*text)
        return -1;
    size_t n = strlen(text);
    // At most five characters, leading zeros included: "05060" gives 5060 but "005060" is refused.
    // The limit also keeps the number small enough that strtol cannot overflow.
    if (n > 5 || strspn(text, "0123456789") != n)
        return -1;
    long v = strtol(text, nullptr, 10);
    // "65535" passes and "65536" gives -1. "0" gives 0 and not an error, so a caller that cannot
    // use port 0 has to check for it, as --relay-port does.
    return v > 65535 ? -1 : static_cast<int>(v);
}

extern "C" const char *getcfg(const char *name)
{
    if (!name)
        return nullptr;
    // Unlike key_text, this passes an empty value on as it is, so callers have to tell empty from
    // null themselves. With neither source chosen the result is null for every name.
    if (gi_syscfg_type == 1)
        return getenv(name);
    if (gi_syscfg_type == 2)
        return getsyscfg(name);
    return nullptr;
}

extern "C" int parse_sockaddr_in(const char *text, struct sockaddr_in *address)
{
    if (!text || !address)
        return -1;
    char host[64];
    const char *colon = strchr(text, ':');
    size_t host_len = colon ? (size_t)(colon - text) : strlen(text);
    // The host part may have up to 63 characters, which leaves room for the terminator written
    // below.
    if (host_len >= sizeof host)
        return -1;
    memcpy(host, text, host_len);
    host[host_len] = '\0';

    int port = 5060;
    // Without a colon the port stays 5060. With one, a valid port has to follow: ":5070" gives
    // 5070, and a colon at the end of the text fails, since parse_port refuses an empty text.
    if (colon && (port = parse_port(colon + 1)) < 0)
        return -1;
    struct in_addr a;
    // Takes numeric addresses only; a host name fails here because nothing looks it up.
    if (inet_aton(host, &a) == 0)
        return -1;
    // The caller's record is written only after every check has passed, so a failed call leaves it
    // as it was. inet_aton already gives network order, so only the port needs converting.
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((uint16_t)port);
    address->sin_addr = a;
    return 0;
}
