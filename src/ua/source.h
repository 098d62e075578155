// Where a received request came from: the source stamp on its top Via, by
// which its answers go back to the datagram's sender, and whether that
// sender is one of the configured servers.
#ifndef SRC_SOURCE_H
#define SRC_SOURCE_H

#include <netinet/in.h>

#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

// Stamps the top Via of a received request with its datagram's source:
// "received" when the Via's host is not the source address (or when the
// sender asked for rport), an empty "rport" filled with the source port.
// Responses are then routed by the stack from these. 0, or -1 when the
// message is not a request with a Via.
int transport_stamp_via(osip_message_t *sip, const struct sockaddr_in *from);

// The source address of a stamped request (its top Via's received, else
// its host), borrowed; null without Via.
const char *request_source_host(const osip_message_t *request);

// 1 when the request came from the address of one of the configured
// servers, proxies or outbound proxies (the phone's and every account's),
// or when peer-to-peer mode is on; else 0. Names are looked up in the
// resolver's cache, and resolved when they are not there yet.
int phone_request_trusted(struct phone *p, const osip_message_t *request);

#ifdef __cplusplus
}
#endif

#endif
