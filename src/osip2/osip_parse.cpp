// Received datagrams to events.
#include <stdio.h>
#include <stdlib.h>

#include "osip_parser.h"
#include "osip_transaction.h"

namespace {

// Fixed output: the source and lines these log lines have always named.
constexpr char kEventFile[] = "../../src/osip2/osip_event";
constexpr int kParseFailedLine = 72;
constexpr int kNoMethodLine = 94;

} // namespace

// The caller owns the returned event. Null covers a null buffer, failed allocation, unparsable
// text and an incomplete request alike.
extern "C" osip_event_t *osip_parse(const char *buf)
{
    if (buf == nullptr)
        return nullptr;
    osip_event_t *evt = __osip_event_new(UNKNOWN_EVT, 0);
    if (evt == nullptr)
        return nullptr;
    // No message is attached yet, so plain free is enough; later failures go through
    // osip_event_free.
    if (osip_message_init(&evt->sip) != 0) {
        free(evt);
        return nullptr;
    }
    if (osip_message_parse(evt->sip, buf) != 0) {
        printf("%s %d: %s", kEventFile, kParseFailedLine, "could not parse message\n");
        osip_event_free(evt);
        return nullptr;
    }
    const osip_message_t *sip = evt->sip;
    // Status code 0 marks a request, which needs both method and URI; a response skips this test.
    if (sip->status_code == 0 && (sip->sip_method == nullptr || sip->req_uri == nullptr)) {
        printf("%s %d: sip_method is NULL or sip->req_uri is NULL", kEventFile, kNoMethodLine);
        osip_event_free(evt);
        return nullptr;
    }
    // The type depends on the parsed message, so it replaces UNKNOWN_EVT last.
    evt->type = evt_set_type_incoming_sipmessage(sip);
    return evt;
}
