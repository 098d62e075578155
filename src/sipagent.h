// sipagent's own modules: process frame, user agent, lines, media gateway
// client, resolver, STUN, relay and scramblers.
#ifndef SIPAGENT_H
#define SIPAGENT_H

#include "log.h"

#endif
