// Process-wide settings that the user agent's modules read. They are defined
// by the start-up module with the command line; this header only names them.
#ifndef SRC_UA_SETTINGS_H
#define SRC_UA_SETTINGS_H

#include <regex.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int gi_old_ui;
extern int gi_is_waiting;
extern int gi_dtmf_pt;
extern int gi_spam_filter;
extern int gi_is_stun;
extern int gi_outband_dtmf_type;
extern int gi_pound_key_as_digit;
extern int gi_no_keepalive;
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
extern int gi_mul_svr;
extern int gi_mul_num;
extern int gi_t38;
extern int gi_ignore_reg_409;
extern int gi_alias_codec;
extern int gi_login_logout;
extern int gi_reg_mode;
extern int gi_exp_mode;
extern int gi_remote_pid;
extern int gi_syscfg_type; // 1 environment, 2 configuration store
extern int gi_vos_crypt;
extern int unanswer_exp;  // ms
extern int keepalive_exp; // s

extern const char *gs_spam_pattern;
extern regex_t gt_regex;

#define GS_BUFFER_SIZE 65535
extern char *gs_buffer;

#ifdef __cplusplus
}
#endif

#endif
