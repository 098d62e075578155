// The media crypt setters.
#include "mgcrypt.h"

#include <stdio.h>
#include <string.h>

#include "log.h"
#include "options.h"

extern "C" int fast_crypt_set_session_attr(mgcli *mg, int session, sdp_message *remote_sdp)
{
    if (!gi_fast_crypt || !remote_sdp)
        return 0;
    const char *ktype = sdp_message_k_keytype_get(remote_sdp, 0);
    if (!ktype)
        return 0;
    klog("ls_ktype=%s", ktype);
    const char *value = strcmp(ktype, "V-EZoduz") == 0 ? "V-EZoduz" : "";
    return mg_set_session_attr(mg, session, "crypt", value);
}

extern "C" int vos_crypt_set_session_attr(mgcli *mg, int session, int vos_key)
{
    if (!gi_vos_crypt)
        return 0;
    char key[16];
    snprintf(key, sizeof key, "%d", vos_key);
    mg_set_session_attr(mg, session, "callReferenceValue", key);
    return mg_set_session_attr(mg, session, "crypt", "VOS2000");
}

extern "C" int n2c_crypt_set_session_attr(mgcli *mg, int session)
{
    if (!gi_n2c_crypt)
        return 0;
    return mg_set_session_attr(mg, session, "crypt", "N2C");
}
