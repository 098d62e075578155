// The process-wide settings that the start-up module defines in the
// program, defined here for the user agent's tests.
#include <regex.h>

#include "ua_settings.h"

extern "C" {
int gi_old_ui;
int gi_is_waiting;
int gi_dtmf_pt = 101;
int gi_spam_filter;
int gi_is_stun;
int gi_outband_dtmf_type;
int gi_pound_key_as_digit;
int gi_no_keepalive;
int gi_pmode;
int gi_backup_svr;
int gi_omode;
int gi_tos;
int gi_reg_send_star;
int gi_disable_route_field;
int gi_update_system_time;
int gi_register_retry_interval = 30;
int gi_p2p;
int gi_virtual_rb_tone;
int gi_user_agent;
int gi_no_ui;
int gi_mul_svr;
int gi_mul_num;
int gi_t38;
int gi_ignore_reg_409;
int gi_alias_codec;
int gi_login_logout;
int gi_reg_mode;
int gi_exp_mode;
int gi_remote_pid;
int gi_syscfg_type;
int gi_vos_crypt;
int unanswer_exp = 180000;
int keepalive_exp = 10;
const char *gs_spam_pattern = "";
regex_t gt_regex;
static char g_buffer[GS_BUFFER_SIZE];
char *gs_buffer = g_buffer;
}
