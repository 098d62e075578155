// The media gateway client: protocol, records, codec map and codec lists,
// the liveness connection's handlers, and the media crypt setters.
// May use: net, crypt and base.
#ifndef SRC_MG_MG_H
#define SRC_MG_MG_H

#include "codeclist.h"
#include "mgcli.h"
#include "mgcrypt.h"
#include "mgproto.h"
#include "mgrec.h"
#include "mgtrans.h"

#endif
