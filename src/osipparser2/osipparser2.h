// The SIP and SDP message model: lists, strings, URIs, headers, messages,
// bodies, SDP sessions and the offer/answer helper.
#ifndef OSIPPARSER2_H
#define OSIPPARSER2_H

#endif
