// Fixed device and file paths of the gateway, with an optional root prefix.
//
// Every path the programs open by a fixed name goes through gw_path() so that
// tests and stand-in runs can place the whole tree under $GW_ROOT.
#ifndef GW_PATHS_H
#define GW_PATHS_H

#include <stddef.h>

// The path table: every fixed path the programs use.
#define GW_PATH_TTYS0        "/dev/ttyS0"
#define GW_PATH_GPIO         "/dev/gpio"
#define GW_PATH_VPDSPCTL_FMT "/dev/vpdspctl%d"
#define GW_PATH_VPDSP_FMT    "/dev/vpdsp%d"
#define GW_PATH_VPDSP1       "/dev/vpdsp1"
#define GW_PATH_IPIN         "/etc/ipin"
#define GW_PATH_IPIN_LINE_FMT "/tmp/ipin%d"
#define GW_PATH_RESOLV_CONF  "/etc/resolv.conf"
#define GW_PATH_HOSTS        "/etc/hosts"
#define GW_PATH_SYSCFG_DIR   "/etc/syscfg"
#define GW_PATH_UI_FMT       "/tmp/.ippui%d"
#define GW_PATH_UI_CLI_FMT   "/tmp/.ippui_cli%d"
#define GW_PATH_MG_FMT       "/tmp/mg%d"
#define GW_PATH_MG_CLI       "/tmp/.mg_cli0"
#define GW_PATH_DIGIT_MAP    "/tmp/digit_map"
#define GW_PATH_AU_DIR       "/usr/au"
#define GW_PATH_REBOOT       "/sbin/reboot"
#define GW_PATH_PROC         "/proc"

#ifdef __cplusplus
extern "C" {
#endif

// The root prefix: $GW_ROOT without a trailing '/', or "" when unset or "/".
const char *gw_root(void);

// The fixed path under the root. The text stays valid for the life of the
// process (one interned copy per distinct path).
const char *gw_path(const char *fixed);

// Formats a fixed path (such as GW_PATH_UI_FMT) and prefixes the root into
// buf. 0, or -1 when it does not fit.
int gw_pathf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Tests: forget the cached root so that a changed $GW_ROOT takes effect.
void gw_paths_reset(void);

#ifdef __cplusplus
}
#endif

#endif
