// The SIP and SDP message model: lists, strings, URIs, headers, messages,
// bodies, SDP sessions and the offer/answer helper.
#ifndef OSIPPARSER2_H
#define OSIPPARSER2_H

#include "osip_port.h"
#include "osip_list.h"
#include "osip_uri.h"
#include "osip_from.h"
#include "osip_via.h"
#include "osip_headers.h"
#include "osip_auth.h"
#include "osip_body.h"
#include "osip_message.h"
#include "osip_parser.h"
#include "sdp_message.h"
#include "osip_rfc3264.h"

#endif
