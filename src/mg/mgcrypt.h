// The media crypt setters, which tell a call's gateway session which media
// scrambling the far end expects.
#ifndef SRC_MGCRYPT_H
#define SRC_MGCRYPT_H

#include "mgcli.h"
#include "osipparser2.h"

#ifdef __cplusplus
extern "C" {
#endif

// Media crypt setters, run before every media operation that opens, sets or
// enables a call's channel. Each sends its session attributes on the line's
// gateway client mg for the call's session only when its option is on; the
// result is that of the (last) attribute request, or 0 when nothing is sent.
//
// gi_fast_crypt, and the first media of the call's remote SDP has a k= line:
// "crypt" = "V-EZoduz" for that method, else the empty text.
int fast_crypt_set_session_attr(mgcli *mg, int session, sdp_message *remote_sdp);
// gi_vos_crypt: "callReferenceValue" = the call's VOS key in decimal, then
// "crypt" = "VOS2000".
int vos_crypt_set_session_attr(mgcli *mg, int session, int vos_key);
// gi_n2c_crypt: "crypt" = "N2C".
int n2c_crypt_set_session_attr(mgcli *mg, int session);

#ifdef __cplusplus
}
#endif

#endif
