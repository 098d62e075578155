// Received datagrams through the transaction layer: parse, match or create,
// run the tables, answer server transactions, fire timers on the fake clock.
// Every lookup must find what a walk of the message's list finds.
// Input: datagrams separated by a NUL byte; the byte after each NUL picks
// the answer status and how far the clock moves.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gw_clock.h"
#include "osip2.h"

namespace {

osip_t *g_osip;
int g_status;

int send_ok(osip_transaction_t *, osip_message_t *sip, char *, int port, int)
{
    if (sip == nullptr || port < 0)
        abort();
    return 0;
}

// The user agent answers every new server request at once.
void answer(int, osip_transaction_t *tr, osip_message_t *request)
{
    osip_message_t *resp = nullptr;
    if (request == nullptr || osip_message_clone(request, &resp) != 0)
        return;
    osip_free(resp->sip_method);
    resp->sip_method = nullptr;
    osip_uri_free(resp->req_uri);
    resp->req_uri = nullptr;
    resp->status_code = g_status;
    resp->reason_phrase = osip_strdup("X");
    osip_event_t *evt = osip_new_outgoing_sipmessage(resp);
    if (evt == nullptr) {
        osip_message_free(resp);
        return;
    }
    osip_transaction_add_event(tr, evt);
}

void free_list(osip_list_t *li)
{
    while (osip_list_size(li) > 0) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, 0));
        osip_remove_transaction(g_osip, tr);
        osip_transaction_free2(tr);
    }
}

// The list a received message belongs to.
osip_list_t *list_of(const osip_event_t *evt)
{
    const osip_message_t *m = evt->sip;
    if (m == nullptr || m->cseq == nullptr)
        return nullptr;
    const char *method = m->cseq->method != nullptr ? m->cseq->method : "";
    bool invite = strcmp(method, "INVITE") == 0 || strcmp(method, "ACK") == 0;
    if (m->status_code != 0)
        return invite ? g_osip->osip_ict_transactions : g_osip->osip_nict_transactions;
    return invite ? g_osip->osip_ist_transactions : g_osip->osip_nist_transactions;
}

void pass()
{
    osip_transaction_loop(g_osip);
    osip_timers_ict_execute(g_osip);
    osip_timers_ist_execute(g_osip);
    osip_timers_nict_execute(g_osip);
    osip_timers_nist_execute(g_osip);
    osip_transaction_loop(g_osip);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gw_clock_fake(1000);
    if (osip_init(&g_osip) != 0)
        abort();
    osip_set_cb_send_message(g_osip, send_ok);
    for (int i = OSIP_NIST_REGISTER_RECEIVED; i <= OSIP_NIST_UNKNOWN_REQUEST_RECEIVED; i++)
        osip_set_message_callback(g_osip, i, answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> grams;
    std::vector<uint8_t> knobs;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            grams.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
            knobs.push_back(i + 1 < size ? data[i + 1] : 0);
            start = i + 2;
            i++;
            if (grams.size() >= 16)
                break;
        }
    }
    for (size_t g = 0; g < grams.size(); g++) {
        g_status = 100 + knobs[g] * 2;
        osip_event_t *evt = osip_parse(grams[g].c_str());
        if (evt != nullptr && osip_find_transaction(g_osip, evt) != osip_transaction_find(list_of(evt), evt))
            abort();
        if (evt != nullptr && osip_find_transaction_and_add_event(g_osip, evt) != 0) {
            osip_transaction_t *tr = osip_create_transaction(g_osip, evt);
            if (tr != nullptr)
                osip_transaction_add_event(tr, evt);
            else
                osip_event_free(evt);
        }
        pass();
        gw_clock_advance((knobs[g] & 0x0f) * 3000);
        pass();
    }
    free_list(g_osip->osip_ict_transactions);
    free_list(g_osip->osip_ist_transactions);
    free_list(g_osip->osip_nict_transactions);
    free_list(g_osip->osip_nist_transactions);
    return 0;
}
