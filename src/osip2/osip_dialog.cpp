// SIP dialogs.
#include "osip_dialog.h"

#include <string.h>

namespace {

// The value of a header record's tag parameter, or null (also for a tag
// written without a value).
const char *tag_of(const osip_from_t *hdr)
{
    if (hdr == NULL)
        return NULL;
    osip_generic_param_t *tag = NULL;
    if (osip_from_get_tag(hdr, &tag) != 0 || tag == NULL)
        return NULL;
    // The result points into the header's own record, so anyone who keeps the tag beyond the
    // message's life has to copy it, as the init functions do with osip_strdup.
    return tag->value;
}

// The Call-ID text of a message, new, or null.
char *call_id_text(const osip_message_t *msg)
{
    if (msg == NULL || msg->call_id == NULL)
        return NULL;
    char *text = NULL;
    if (osip_call_id_to_str(msg->call_id, &text) != 0)
        return NULL;
    return text;
}

// The message's Call-ID is written out in the form the dialog stored it in, then compared byte for
// byte, so case counts. A missing Call-ID on either side matches nothing.
bool same_call_id(const osip_dialog_t *dialog, const osip_message_t *msg)
{
    if (dialog->call_id == NULL)
        return false;
    char *text = call_id_text(msg);
    if (text == NULL)
        return false;
    bool same = strcmp(text, dialog->call_id) == 0;
    osip_free(text);
    return same;
}

// A message without a CSeq gives -1, the same value remote_cseq holds while nothing has been
// learnt.
int cseq_number(const osip_message_t *msg)
{
    if (msg == NULL || msg->cseq == NULL)
        return -1;
    return osip_atoi(msg->cseq->number);
}

// Appends a copy of every Record-Route of msg to the route set, in order.
int copy_record_routes(osip_list_t *route_set, const osip_message_t *msg)
{
    return osip_list_clone_into(msg->record_routes, route_set, osip_from_clone, osip_from_free);
}

// Replaces the remote target with a copy of the message's first Contact;
// no Contact leaves it as it is.
int take_first_contact(osip_dialog_t *dialog, const osip_message_t *msg)
{
    osip_contact_t *contact = NULL;
    if (osip_message_get_contact(msg, 0, &contact) != 0 || contact == NULL)
        return 0;
    osip_contact_t *copy = NULL;
    if (osip_contact_clone(contact, &copy) != 0)
        return -1;
    // The old target goes only once the new copy exists, so a failed clone leaves the dialog with
    // the target it had.
    osip_contact_free(dialog->remote_contact_uri);
    dialog->remote_contact_uri = copy;
    return 0;
}

// A zeroed dialog with an empty route set.
osip_dialog_t *dialog_new(int type)
{
    // Zeroed memory matters here: osip_dialog_free may run on a dialog that is only partly filled,
    // and members not yet set must be null by then.
    osip_dialog_t *d = static_cast<osip_dialog_t *>(calloc(1, sizeof(osip_dialog_t)));
    if (d == NULL)
        return NULL;
    d->route_set = static_cast<osip_list_t *>(osip_malloc(sizeof(osip_list_t)));
    if (d->route_set == NULL) {
        osip_free(d);
        return NULL;
    }
    osip_list_init(d->route_set);
    d->type = type;
    // Zero could be a real sequence number, so "not learnt" needs a value of its own.
    d->remote_cseq = -1;
    d->secure = -1;
    return d;
}

bool is_2xx(const osip_message_t *msg)
{
    return msg->status_code >= 200 && msg->status_code <= 299;
}

// Copies a name-address header; a null source is a failure.
bool clone_from(const osip_from_t *src, osip_from_t **dest)
{
    // The null test comes first, so without a source the destination keeps its null and the caller
    // takes its failure path.
    return src != NULL && osip_from_clone(src, dest) == 0;
}

// Common exit once a dialog has been allocated: it releases the partial dialog with whatever is
// attached to it, nulls the caller's pointer and returns -1, so a caller can simply return its
// result.
int fail(osip_dialog_t **out, osip_dialog_t *partial)
{
    osip_dialog_free(partial);
    *out = NULL;
    return -1;
}

} // namespace

extern "C" {

// A dialog from a response: the caller's local side is the response's From,
// the callee's its To; the target comes from the message given.
static int dialog_from_response(osip_dialog_t **dialog, int type, const osip_message_t *response,
                                const osip_message_t *target_source)
{
    if (dialog == NULL)
        return -1;
    *dialog = NULL;
    if (response == NULL || response->cseq == NULL || target_source == NULL)
        return -1;
    // From names the sender of the INVITE in the response too. With From tag a and To tag b, a
    // CALLER gets local a and remote b, a CALLEE local b and remote a.
    osip_from_t *local = type == CALLER ? response->from : response->to;
    osip_from_t *remote = type == CALLER ? response->to : response->from;
    // Our own tag is required, while the peer's may still be missing. Testing it before the
    // allocation means this return has nothing to release.
    const char *local_tag = tag_of(local);
    if (local_tag == NULL)
        return -1;
    osip_dialog_t *d = dialog_new(type);
    if (d == NULL)
        return -1;
    // A 200 gives a confirmed dialog; a 180, or any other code outside 200 to 299, gives an early
    // one.
    d->state = is_2xx(response) ? OSIP_DIALOG_CONFIRMED : OSIP_DIALOG_EARLY;
    d->call_id = call_id_text(response);
    if (d->call_id == NULL)
        return fail(dialog, d);
    d->local_tag = osip_strdup(local_tag);
    if (d->local_tag == NULL)
        return fail(dialog, d);
    const char *remote_tag = tag_of(remote);
    // The copy is made inside the condition, so this fails only when there is a tag and it can't
    // be copied. Without a tag, remote_tag stays null and matching goes by address.
    if (remote_tag != NULL && (d->remote_tag = osip_strdup(remote_tag)) == NULL)
        return fail(dialog, d);
    if (copy_record_routes(d->route_set, response) != 0)
        return fail(dialog, d);
    // A response repeats the CSeq of its request. For a callee that number came from the peer, so
    // both counters start from it: an INVITE with CSeq 7 gives 7 and 7.
    d->local_cseq = cseq_number(response);
    if (type == CALLEE)
        d->remote_cseq = d->local_cseq;
    if (!clone_from(remote, &d->remote_uri) || !clone_from(local, &d->local_uri))
        return fail(dialog, d);
    // For a callee this is the INVITE, not the response, because the Contact in our own response
    // names us and not the peer.
    if (take_first_contact(d, target_source) != 0)
        return fail(dialog, d);
    *dialog = d;
    return 0;
}

int osip_dialog_init_as_uac(osip_dialog_t **dialog, const osip_message_t *response)
{
    return dialog_from_response(dialog, CALLER, response, response);
}

int osip_dialog_init_as_uas(osip_dialog_t **dialog, const osip_message_t *invite,
                            const osip_message_t *response)
{
    // The shared builder isn't reached without an INVITE, so the output has to be nulled here to
    // keep the rule that failure leaves a null dialog.
    if (dialog != NULL && invite == NULL)
        *dialog = NULL;
    return invite == NULL ? -1 : dialog_from_response(dialog, CALLEE, response, invite);
}

// The peer sent this request, so our side is its To and the peer's its From, although the dialog
// is of type CALLER. Route set and remote target stay empty; since the state is early,
// osip_dialog_update_route_set_as_uac can still fill both.
int osip_dialog_init_as_uac_with_remote_request(osip_dialog_t **dialog, const osip_message_t *request,
                                                int local_cseq)
{
    if (dialog == NULL)
        return -1;
    *dialog = NULL;
    if (request == NULL || request->cseq == NULL)
        return -1;
    const char *local_tag = tag_of(request->to);
    if (local_tag == NULL)
        return -1;
    osip_dialog_t *d = dialog_new(CALLER);
    if (d == NULL)
        return -1;
    d->state = OSIP_DIALOG_EARLY;
    d->call_id = call_id_text(request);
    if (d->call_id == NULL)
        return fail(dialog, d);
    d->local_tag = osip_strdup(local_tag);
    if (d->local_tag == NULL)
        return fail(dialog, d);
    const char *remote_tag = tag_of(request->from);
    if (remote_tag != NULL && (d->remote_tag = osip_strdup(remote_tag)) == NULL)
        return fail(dialog, d);
    // The request's CSeq counts the peer's requests, so our own number can't be read from it and
    // the caller supplies it.
    d->local_cseq = local_cseq;
    d->remote_cseq = cseq_number(request);
    if (!clone_from(request->from, &d->remote_uri) || !clone_from(request->to, &d->local_uri))
        return fail(dialog, d);
    *dialog = d;
    return 0;
}

// Also takes the half-built dialogs that fail() hands over. The dialog owns everything it points
// to, so no pointer read from it may be used afterwards.
void osip_dialog_free(osip_dialog_t *dialog)
{
    if (dialog == NULL)
        return;
    osip_contact_free(dialog->remote_contact_uri);
    osip_from_free(dialog->local_uri);
    osip_from_free(dialog->remote_uri);
    osip_list_special_free(dialog->route_set, osip_record_route_free);
    osip_free(dialog->remote_tag);
    osip_free(dialog->local_tag);
    osip_free(dialog->call_id);
    osip_free(dialog);
}

int osip_dialog_update_route_set_as_uac(osip_dialog_t *dialog, const osip_message_t *response)
{
    if (dialog == NULL || response == NULL)
        return -1;
    if (take_first_contact(dialog, response) != 0)
        return -1;
    // The route set is filled at most once, and only while the dialog is early; later responses
    // may still move the target.
    if (dialog->state == OSIP_DIALOG_EARLY && osip_list_size(dialog->route_set) == 0) {
        if (copy_record_routes(dialog->route_set, response) != 0) {
            // Keep the set all-or-nothing so that a later response can fill it.
            while (osip_list_size(dialog->route_set) > 0) {
                // The record is freed before its node is removed, as its pointer is reached
                // through the list. Removing entry 0 each time brings the next one to the front.
                osip_record_route_free(static_cast<osip_record_route_t *>(osip_list_get(dialog->route_set, 0)));
                osip_list_remove(dialog->route_set, 0);
            }
            return -1;
        }
    }
    // This must follow the route step, which needs the state still early: a 200 for an early
    // dialog with an empty set first fills the set, then confirms.
    if (is_2xx(response))
        dialog->state = OSIP_DIALOG_CONFIRMED;
    return 0;
}

int osip_dialog_update_route_set_as_uas(osip_dialog_t *dialog, const osip_message_t *request)
{
    if (dialog == NULL || request == NULL)
        return -1;
    // Only the target follows the peer's requests; the route set stays as it was when the dialog
    // was made.
    return take_first_contact(dialog, request);
}

int osip_dialog_match_as_uac(const osip_dialog_t *dialog, const osip_message_t *response)
{
    if (dialog == NULL || response == NULL || !same_call_id(dialog, response))
        return -1;
    const char *from_tag = tag_of(response->from);
    if (from_tag == NULL || dialog->local_tag == NULL || strcmp(from_tag, dialog->local_tag) != 0)
        return -1;
    const char *to_tag = tag_of(response->to);
    // A known remote tag decides alone. With remote tag b, a To tag c or no To tag is refused,
    // which keeps apart the answers of several callees to one INVITE.
    if (dialog->remote_tag != NULL)
        return to_tag != NULL && strcmp(to_tag, dialog->remote_tag) == 0 ? 0 : -1;
    // No remote tag learnt yet: both addresses must agree. A To tag in the response is not looked
    // at, so the response that first brings one still finds its dialog.
    if (osip_from_compare(dialog->local_uri, response->from) == 0 &&
        osip_from_compare(dialog->remote_uri, response->to) == 0)
        return 0;
    return -1;
}

// The mirror of the caller's match: in a request from the peer, From is the remote side and To is
// ours.
int osip_dialog_match_as_uas(const osip_dialog_t *dialog, const osip_message_t *request)
{
    if (dialog == NULL || request == NULL || !same_call_id(dialog, request))
        return -1;
    if (dialog->local_tag == NULL)
        return -1;
    const char *from_tag = tag_of(request->from);
    if (dialog->remote_tag != NULL)
        return from_tag != NULL && strcmp(from_tag, dialog->remote_tag) == 0 ? 0 : -1;
    if (osip_from_compare(dialog->remote_uri, request->from) == 0 &&
        osip_from_compare(dialog->local_uri, request->to) == 0)
        return 0;
    return -1;
}

void osip_dialog_set_state(osip_dialog_t *dialog, int state)
{
    if (dialog != NULL)
        dialog->state = state;
}

int osip_dialog_update_osip_cseq_as_uas(osip_dialog_t *dialog, const osip_message_t *request)
{
    // A request without a usable CSeq is refused before the write, so remote_cseq keeps its last
    // value.
    if (dialog == NULL || request == NULL || request->cseq == NULL || request->cseq->number == NULL)
        return -1;
    dialog->remote_cseq = osip_atoi(request->cseq->number);
    return 0;
}

int osip_dialog_update_tag_as_uac(osip_dialog_t *dialog, const osip_message_t *response)
{
    if (dialog == NULL || response == NULL)
        return -1;
    const char *tag = tag_of(response->to);
    char *copy = NULL;
    // Copying first means that running out of memory leaves the old tag in place. A response
    // without a To tag is no failure: it resets remote_tag to null.
    if (tag != NULL && (copy = osip_strdup(tag)) == NULL)
        return -1;
    // The old tag is freed rather than lost.
    osip_free(dialog->remote_tag);
    dialog->remote_tag = copy;
    return 0;
}

} // extern "C"
