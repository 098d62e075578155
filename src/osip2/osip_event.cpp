// Events, message classification and the per-transaction event queue.
#include <stdlib.h>
#include <string.h>

#include "osip_index.h"
#include "osip_transaction.h"

extern "C" {

// The event starts with a null sip, so one that carries no message, such as a timer event, can be
// built and freed the same way.
osip_event_t *__osip_event_new(int type, int transactionid)
{
    osip_event_t *evt = static_cast<osip_event_t *>(calloc(1, sizeof(osip_event_t)));
    if (evt == nullptr)
        return nullptr;
    evt->type = type;
    evt->transactionid = transactionid;
    return evt;
}

void osip_event_free(osip_event_t *event)
{
    if (event == nullptr)
        return;
    // The event owns its message, so take sip out and null it first if the message has to outlive
    // the event.
    osip_message_free(event->sip);
    free(event);
}

int evt_set_type_incoming_sipmessage(const osip_message_t *sip)
{
    // A status code of zero marks a request; anything else is a response.
    if (sip->status_code != 0) {
        if (sip->status_code >= 100 && sip->status_code <= 199)
            return RCV_STATUS_1XX;
        if (sip->status_code >= 200 && sip->status_code <= 299)
            return RCV_STATUS_2XX;
        return RCV_STATUS_3456XX;
    }
    // A request without a method ends up as RCV_REQUEST instead of passing null to strncmp.
    const char *m = sip->sip_method != nullptr ? sip->sip_method : "";
    if (strncmp(m, "INVITE", 6) == 0)
        return RCV_REQINVITE;
    if (strncmp(m, "ACK", 3) == 0)
        return RCV_REQACK;
    return RCV_REQUEST;
}

int evt_set_type_outgoing_sipmessage(const osip_message_t *sip)
{
    // The shift works only while the SND_ constants keep the order and spacing of the RCV_ ones:
    // RCV_REQINVITE lands on SND_REQINVITE, and the others by the same distance.
    return evt_set_type_incoming_sipmessage(sip) + (SND_REQINVITE - RCV_REQINVITE);
}

// On success the event takes over the message; on null the caller still owns it.
osip_event_t *osip_new_outgoing_sipmessage(osip_message_t *sip)
{
    if (sip == nullptr)
        return nullptr;
    if (sip->status_code == 0 && (sip->sip_method == nullptr || sip->req_uri == nullptr))
        return nullptr;
    osip_event_t *evt = __osip_event_new(evt_set_type_outgoing_sipmessage(sip), 0);
    if (evt == nullptr)
        return nullptr;
    evt->sip = sip;
    return evt;
}

// ---------------------------------------------------------------- queue

int osip_fifo_init(osip_fifo_t **ff)
{
    if (ff == nullptr)
        return -1;
    *ff = static_cast<osip_fifo_t *>(calloc(1, sizeof(osip_fifo_t)));
    if (*ff == nullptr)
        return -1;
    (*ff)->queue = static_cast<osip_list_t *>(malloc(sizeof(osip_list_t)));
    if ((*ff)->queue == nullptr) {
        // Undone completely, so the caller never holds a fifo without a list.
        free(*ff);
        *ff = nullptr;
        return -1;
    }
    osip_list_init((*ff)->queue);
    (*ff)->state = osip_empty;
    return 0;
}

// Position -1 appends and 0 puts the element in front. On -1 the element was not queued and stays
// with the caller.
static int fifo_put(osip_fifo_t *ff, void *element, int pos)
{
    if (ff == nullptr || ff->queue == nullptr || ff->state == osip_plenty)
        return -1;
    if (osip_list_add(ff->queue, element, pos) < 0)
        return -1;
    // The element that brings the size to OSIP_MAX_FIFO is still accepted; the next one is
    // refused.
    ff->state = osip_list_size(ff->queue) >= OSIP_MAX_FIFO ? osip_plenty : osip_ok;
    // Marks the owner as ready in the index, which is how the transaction is found without walking
    // the lists.
    osip_index::queued(ff->owner);
    return 0;
}

int osip_fifo_add(osip_fifo_t *ff, void *element)
{
    return fifo_put(ff, element, -1);
}

int osip_fifo_insert(osip_fifo_t *ff, void *element)
{
    return fifo_put(ff, element, 0);
}

int osip_fifo_size(osip_fifo_t *ff)
{
    if (ff == nullptr)
        return -1;
    return osip_list_size(ff->queue);
}

void *osip_fifo_tryget(osip_fifo_t *ff)
{
    if (ff == nullptr || ff->queue == nullptr || ff->state == osip_empty)
        return nullptr;
    void *el = osip_list_get(ff->queue, 0);
    if (el != nullptr)
        osip_list_remove(ff->queue, 0);
    // Working the state out afresh reopens a full queue as soon as one element leaves.
    ff->state = osip_list_size(ff->queue) > 0 ? osip_ok : osip_empty;
    return el;
}

void osip_fifo_free(osip_fifo_t *ff)
{
    if (ff == nullptr)
        return;
    // The owner drained the events; only nodes are left to free, if any.
    osip_list_special_free(ff->queue, static_cast<void (*)(void *)>(nullptr));
    free(ff);
}

} // extern "C"
