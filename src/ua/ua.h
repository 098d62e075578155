// The user agent: the phone and its stack binding, groups, accounts and
// numbers, the message builders, the datagram transport and the handlers of
// the stack's reports about the agent's own requests.
// May use: mg, net, crypt and base. The lines are above: the user agent
// reaches a line only through the phone's line table (phone_line_ops,
// phone_line_*), which the program binds.
#ifndef SRC_UA_UA_H
#define SRC_UA_UA_H

#include "alias.h"
#include "contact.h"
#include "group.h"
#include "phone.h"
#include "sipmsg.h"
#include "smsqueue.h"
#include "source.h"
#include "stack_events.h"
#include "transport.h"

#endif
