// sipagent's own modules: process frame, user agent, lines, media gateway
// client, resolver, STUN, relay and scramblers.
#ifndef SIPAGENT_H
#define SIPAGENT_H

#include "log.h"
#include "obj.h"
#include "klist.h"
#include "ksock.h"
#include "ktimer.h"
#include "app.h"
#include "resolv.h"
#include "stun.h"
#include "rc4.h"
#include "fastcrypt.h"
#include "avscrypt.h"
#include "et263_encrypt.h"
#include "n2c_crypt.h"
#include "md5.h"
#include "relay.h"
#include "options.h"
#include "startup.h"
#include "btrace.h"
#include "mgrec.h"
#include "mgproto.h"
#include "mgcli.h"
#include "mgtrans.h"
#include "digest.h"
#include "contact.h"
#include "alias.h"
#include "group.h"
#include "phone.h"
#include "sipmsg.h"
#include "callback.h"
#include "transport.h"
#include "voscrypt.h"
// Line, call and transfer-session headers are included by name (the user
// agent tests keep their own line record); these only name struct line.
#include "localsdp.h"
#include "callmedia.h"

#endif
