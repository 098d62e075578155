/*
 * Reads the line's settings from the configuration store, turning absent or empty values into
 * defaults or null, and starts the reboot command. The password readers return static buffers that
 * their next call overwrites.
 */
#include "fxo_utils.h"

#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gw_paths.h"
#include "syscfg.h"
#include "utils.h"

extern char **environ;

namespace {

int is_one(const char *key)
{
    const char *v = getsyscfg(key);
    return v && strcmp(v, "1") == 0;
}

// Null means that no password is set, which callers take as no password step. Values are cut to 31
// characters by the 32-byte buffers.
const char *password(const char *key, char *buf, size_t size)
{
    const char *v = getsyscfg(key);
    if (!v || !*v)
        return nullptr;
    ata_strlcpy(buf, v, size);
    return buf;
}

} // namespace

int inband_dtmf(void)
{
    const char *type = getsyscfg("ENDPOINT_TYPE");
    if (type && strcmp(type, "SIP") == 0)
        return is_one("INBAND_DTMF");
    // A missing type reads the H323 setting too.
    return is_one("H323_INBAND_DTMF");
}

const char *get_syscfg(const char *format, ...)
{
    char key[255];
    va_list ap;
    va_start(ap, format);
    // A name beyond 254 characters is cut, not refused.
    int n = vsnprintf(key, sizeof(key), format, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    return getsyscfg(key);
}

int syscfg_int(const char *key, int def)
{
    const char *v = getsyscfg(key);
    if (!v || !*v)
        return def;
    // Text without leading digits gives 0, not def.
    return (int)strtol(v, nullptr, 10);
}

int disable_out(void)
{
    return syscfg_int("L1_DISABLE_OUT", 0);
}

int disable_in(void)
{
    return syscfg_int("L1_DISABLE_IN", 0);
}

const char *voip_auth_passwd(void)
{
    static char buf[32];
    return password("L1_FW_TO_PSTN_PASSWD", buf, sizeof(buf));
}

const char *pstn_auth_passwd(void)
{
    static char buf[32];
    return password("L1_FW_TO_VOIP_PASSWD", buf, sizeof(buf));
}

int dev_reboot(void)
{
    // Not waited for: SIGCHLD is ignored, and a reboot that cannot run lets
    // the caller go on.
    char arg0[] = "reboot";
    char *argv[] = {arg0, nullptr};
    pid_t pid;
    // Success means only that the process was started.
    int rc = posix_spawn(&pid, gw_path(GW_PATH_REBOOT), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        ATA_LOG(2, "FAILED");
        return -1;
    }
    return 0;
}
