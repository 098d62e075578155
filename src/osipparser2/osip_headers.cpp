// The other header families.
#include "osip_headers.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "osip_from.h"
#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_port.h"
#include "osip_uri.h"

using namespace osipmsg;

// ---------------------------------------------------------------- helpers

namespace osipmsg {

// Matches the callback shape the list helpers expect, so that the same release function serves
// failed clones and the freeing of whole records.
void param_free(osip_uri_param *p)
{
    osip_uri_param_free(p);
}

int param_clone(const osip_uri_param *p, osip_uri_param **dest)
{
    return osip_uri_param_clone(p, dest);
}

// Builds a new list and fills it with copies of the parameters, so source and copy share no
// records. dest must not be null, since it is written without a test. On any failure it ends up
// null and the caller has nothing to release.
int params_clone(const osip_list *src, osip_list **dest)
{
    *dest = list_new();
    if (*dest == nullptr)
        return -1;
    if (osip_list_clone_into<osip_uri_param>(src, *dest, param_clone, param_free) != 0) {
        // A failure can come halfway through the copying, so the parameters already copied are
        // released together with the list.
        list_free<osip_uri_param>(*dest, param_free);
        *dest = nullptr;
        return -1;
    }
    return 0;
}

// Records that the message differs from what it was. The setters in this document that store a
// record themselves call it only after the store has succeeded; a refused or dropped value leaves
// the property alone.
void mark_changed(osip_message *sip)
{
    if (sip != nullptr)
        sip->message_property = OSIP_MESSAGE_CHANGED;
}

} // namespace osipmsg

namespace {

// Parses the generic parameters that start at a semicolon, if any.
int parse_params(osip_list *params, const char *semi)
{
    // Callers pass the result of a strchr for the semicolon straight in, so null means a header
    // without parameters. That counts as success and leaves the list untouched.
    if (semi == nullptr)
        return 0;
    return __osip_generic_param_parseall(params, semi);
}

// Prints a record with its printer into a new text.
template <class T>
int to_str(const T *rec, char **dest, bool (*print)(text_buf &, const T *), size_t initial = 64)
{
    // dest is cleared before printing, so a caller that ignores the return code finds null rather
    // than an old pointer. rec is not tested here: each printer handed in has to refuse a null
    // record itself. The printer runs while the arguments of finish_text are evaluated, and its
    // verdict goes along with the buffer.
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    text_buf out(initial);
    return finish_text(out, print(out, rec), dest);
}

template <class T>
bool print_element(text_buf &out, const T *rec)
{
    // A record without its element text has no written form, so printing fails instead of giving
    // parameters with nothing in front of them.
    if (rec == nullptr || rec->element == nullptr)
        return false;
    out.put(rec->element);
    return print_params(out, rec->gen_params, false) && !out.bad;
}

// Record with a text element and parameters (Call-Info, Accept-Encoding).
template <class T>
int element_init(T **rec)
{
    if (rec == nullptr)
        return -1;
    *rec = alloc_with_lists<T>(&T::gen_params);
    return *rec != nullptr ? 0 : -1;
}

template <class T>
void element_free(T *rec)
{
    if (rec == nullptr)
        return;
    // The text and the parameter list go before the record, because both are reached through its
    // fields.
    text_free(rec->element);
    free_list_field<1>(rec, rec->gen_params, param_free);
    free_with_lists<1>(rec);
}

// Makes a deep copy: the element text and each parameter are duplicated. The copy is built in a
// local and stored in *dest only once complete, so callers never see a half-filled record.
template <class T>
int element_clone(const T *rec, T **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    // A record that was initialised but never given an element cannot be cloned; the result is -1
    // with *dest null.
    if (rec == nullptr || rec->element == nullptr)
        return -1;
    T *c = nullptr;
    if (element_init(&c) != 0)
        return -1;
    c->element = dup_str(rec->element);
    if (c->element == nullptr ||
        osip_list_clone_into<osip_uri_param>(rec->gen_params, c->gen_params, param_clone, param_free) != 0) {
        // element_free copes with a partly filled copy, so this one call cleans up whether the
        // text or the list failed.
        element_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- Call-ID

int osip_call_id_init(osip_call_id **callid)
{
    if (callid == nullptr)
        return -1;
    *callid = rec_new<osip_call_id>();
    return *callid != nullptr ? 0 : -1;
}

void osip_call_id_free(osip_call_id *callid)
{
    if (callid == nullptr)
        return;
    text_free(callid->number);
    text_free(callid->host);
    rec_delete(callid);
}

// Splits at the first '@': "abc@host" gives number "abc" and host "host", while "abc" alone gives
// a null host. In "a@b@c" the host is "b@c". Both texts are made before either is stored, so a
// failure leaves the record as it was. The old pointers are overwritten, not freed, so the record
// should be a fresh one.
int osip_call_id_parse(osip_call_id *callid, const char *hvalue)
{
    if (callid == nullptr || hvalue == nullptr)
        return -1;
    const char *end = hvalue + strlen(hvalue);
    const char *at = strchr(hvalue, '@');
    char *number = dup_trim(hvalue, at != nullptr ? at : end);
    // The part before the '@' is mandatory, so "@host" is refused. An allocation failure takes the
    // same path.
    if (number == nullptr || number[0] == '\0') {
        text_free(number);
        return -1;
    }
    char *host = nullptr;
    if (at != nullptr) {
        host = dup_trim(at + 1, end);
        if (host == nullptr) {
            text_free(number);
            return -1;
        }
    }
    callid->number = number;
    callid->host = host;
    return 0;
}

// Writes number, then '@' and host only if there is a host, which mirrors how the parser splits
// them. The single appends are not checked; out.bad is read once at the end.
bool osipmsg::print_call_id(text_buf &out, const osip_call_id *callid)
{
    if (callid == nullptr || callid->number == nullptr)
        return false;
    out.put(callid->number);
    if (callid->host != nullptr) {
        out.ch('@');
        out.put(callid->host);
    }
    return !out.bad;
}

int osip_call_id_to_str(const osip_call_id *callid, char **dest)
{
    return to_str(callid, dest, print_call_id);
}

int osip_call_id_clone(const osip_call_id *callid, osip_call_id **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (callid == nullptr || callid->number == nullptr)
        return -1;
    osip_call_id *c = nullptr;
    if (osip_call_id_init(&c) != 0)
        return -1;
    c->number = dup_str(callid->number);
    c->host = dup_str(callid->host);
    // A null host in the copy is an error only if the source had one, because a Call-ID without a
    // host is valid.
    if (c->number == nullptr || (callid->host != nullptr && c->host == nullptr)) {
        osip_call_id_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

char *osip_call_id_get_number(const osip_call_id *callid)
{
    return callid != nullptr ? callid->number : nullptr;
}
char *osip_call_id_get_host(const osip_call_id *callid)
{
    return callid != nullptr ? callid->host : nullptr;
}
// Stores the pointer itself, not a copy. The record then owns the text and osip_call_id_free
// releases it with text_free, so it must come from a matching allocator. The previous text is not
// released here. The other setters of this kind follow the same rule.
void osip_call_id_set_number(osip_call_id *callid, char *number)
{
    if (callid != nullptr)
        callid->number = number;
}
void osip_call_id_set_host(osip_call_id *callid, char *host)
{
    if (callid != nullptr)
        callid->host = host;
}

// Returns 0 for equal and -1 otherwise, as strcmp users would expect, not a boolean. Both parts
// are compared with case. A missing number never matches, not even another missing one.
int osip_call_id_match(const osip_call_id *a, const osip_call_id *b)
{
    if (a == nullptr || b == nullptr || a->number == nullptr || b->number == nullptr)
        return -1;
    if (strcmp(a->number, b->number) != 0)
        return -1;
    // Two absent hosts are equal, but an absent one differs from any present one: "abc" matches
    // "abc" and does not match "abc@host". These tests also keep null out of the strcmp below.
    if (a->host == nullptr && b->host == nullptr)
        return 0;
    if (a->host == nullptr || b->host == nullptr)
        return -1;
    return strcmp(a->host, b->host) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- CSeq

int osip_cseq_init(osip_cseq **cseq)
{
    if (cseq == nullptr)
        return -1;
    *cseq = rec_new<osip_cseq>();
    return *cseq != nullptr ? 0 : -1;
}

void osip_cseq_free(osip_cseq *cseq)
{
    if (cseq == nullptr)
        return;
    text_free(cseq->method);
    text_free(cseq->number);
    rec_delete(cseq);
}

// Cuts at the first space: "314 INVITE" gives number "314" and method "INVITE". The number stays
// text and is not checked for digits. As with the Call-ID, the fields are set only when both texts
// exist.
int osip_cseq_parse(osip_cseq *cseq, const char *hvalue)
{
    if (cseq == nullptr || hvalue == nullptr)
        return -1;
    // Only a space separates the two parts. A value without one, such as "314", is refused, and a
    // value that starts with a space fails below because its number is empty.
    const char *sp = strchr(hvalue, ' ');
    if (sp == nullptr)
        return -1;
    char *number = dup_trim(hvalue, sp);
    if (number == nullptr || number[0] == '\0') {
        text_free(number);
        return -1;
    }
    char *method = dup_trim(sp + 1, hvalue + strlen(hvalue));
    if (method == nullptr) {
        text_free(number);
        return -1;
    }
    cseq->number = number;
    cseq->method = method;
    return 0;
}

// Both parts are required here, so a record filled only halfway through the setters fails to print
// instead of producing a broken line.
bool osipmsg::print_cseq(text_buf &out, const osip_cseq *cseq)
{
    if (cseq == nullptr || cseq->number == nullptr || cseq->method == nullptr)
        return false;
    out.put(cseq->number);
    out.ch(' ');
    return out.put(cseq->method);
}

int osip_cseq_to_str(const osip_cseq *cseq, char **dest)
{
    return to_str(cseq, dest, print_cseq);
}

int osip_cseq_clone(const osip_cseq *cseq, osip_cseq **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (cseq == nullptr || cseq->number == nullptr || cseq->method == nullptr)
        return -1;
    osip_cseq *c = nullptr;
    if (osip_cseq_init(&c) != 0)
        return -1;
    c->number = dup_str(cseq->number);
    c->method = dup_str(cseq->method);
    if (c->number == nullptr || c->method == nullptr) {
        osip_cseq_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

char *osip_cseq_get_number(const osip_cseq *cseq)
{
    return cseq != nullptr ? cseq->number : nullptr;
}
char *osip_cseq_get_method(const osip_cseq *cseq)
{
    return cseq != nullptr ? cseq->method : nullptr;
}
void osip_cseq_set_number(osip_cseq *cseq, char *number)
{
    if (cseq != nullptr)
        cseq->number = number;
}
void osip_cseq_set_method(osip_cseq *cseq, char *method)
{
    if (cseq != nullptr)
        cseq->method = method;
}

// Tells whether two CSeq values belong to the same transaction as far as this header goes. Numbers
// are compared as text, so "1" and "01" differ. With equal numbers, INVITE and ACK match each
// other in either order, while "1 INVITE" and "1 BYE" do not.
int osip_cseq_match(const osip_cseq *a, const osip_cseq *b)
{
    if (a == nullptr || b == nullptr || a->number == nullptr || b->number == nullptr ||
        a->method == nullptr || b->method == nullptr)
        return -1;
    if (strcmp(a->number, b->number) != 0)
        return -1;
    auto invite_like = [](const char *m) { return strcmp(m, "INVITE") == 0 || strcmp(m, "ACK") == 0; };
    // The ACK of a non-2xx answer belongs to its INVITE transaction.
    if (invite_like(b->method))
        return invite_like(a->method) ? 0 : -1;
    // b is neither INVITE nor ACK here, so a plain comparison is enough: if a is one of those two,
    // the texts differ and the result is -1. Method names are compared with case.
    return strcmp(a->method, b->method) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- Content-Type

int osip_content_type_init(osip_content_type **ct)
{
    if (ct == nullptr)
        return -1;
    *ct = alloc_with_lists<osip_content_type>(&osip_content_type::gen_params);
    return *ct != nullptr ? 0 : -1;
}

void osip_content_type_free(osip_content_type *ct)
{
    if (ct == nullptr)
        return;
    text_free(ct->type);
    text_free(ct->subtype);
    free_list_field<1>(ct, ct->gen_params, param_free);
    free_with_lists<1>(ct);
}

int osip_content_type_parse(osip_content_type *ct, const char *hvalue)
{
    if (ct == nullptr || hvalue == nullptr)
        return -1;
    const char *slash = strchr(hvalue, '/');
    if (slash == nullptr)
        return -1;
    const char *semi = strchr(hvalue, ';');
    // The slash must belong to the type, not to a parameter value. In "text;x=a/b" the semicolon
    // is at index 4 and the slash at index 8, so the value is refused instead of being split at
    // the wrong slash.
    if (semi != nullptr && semi < slash)
        return -1;
    // Parameters are read before the texts are allocated, so a failure here has no text to
    // release. The list may already hold parameters when -1 is returned, so a caller should free
    // the record rather than reuse it.
    if (parse_params(ct->gen_params, semi) != 0)
        return -1;
    char *type = dup_trim(hvalue, slash);
    // The subtype ends at the semicolon, or at the end of the value when there are no parameters.
    char *subtype = dup_trim(slash + 1, semi != nullptr ? semi : hvalue + strlen(hvalue));
    if (type == nullptr || subtype == nullptr || type[0] == '\0' || subtype[0] == '\0') {
        text_free(type);
        text_free(subtype);
        return -1;
    }
    ct->type = type;
    ct->subtype = subtype;
    return 0;
}

bool osipmsg::print_content_type(text_buf &out, const osip_content_type *ct)
{
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr)
        return false;
    out.put(ct->type);
    out.ch('/');
    out.put(ct->subtype);
    // The blank is written only when parameters follow, so a bare "text/plain" gets no trailing
    // space.
    if (ct->gen_params != nullptr && osip_list_size(ct->gen_params) > 0) {
        out.ch(' ');
        if (!print_params(out, ct->gen_params, true))
            return false;
    }
    return !out.bad;
}

int osip_content_type_to_str(const osip_content_type *ct, char **dest)
{
    return to_str(ct, dest, print_content_type);
}

int osip_content_type_clone(const osip_content_type *ct, osip_content_type **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr)
        return -1;
    osip_content_type *c = nullptr;
    if (osip_content_type_init(&c) != 0)
        return -1;
    c->type = dup_str(ct->type);
    c->subtype = dup_str(ct->subtype);
    // Any of the three copies may fail, and osip_content_type_free releases whichever of them
    // succeeded.
    if (c->type == nullptr || c->subtype == nullptr ||
        osip_list_clone_into<osip_uri_param>(ct->gen_params, c->gen_params, param_clone, param_free) != 0) {
        osip_content_type_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

// ---------------------------------------------------------------- single text

int osip_content_length_init(osip_content_length **cl)
{
    if (cl == nullptr)
        return -1;
    *cl = rec_new<osip_content_length>();
    return *cl != nullptr ? 0 : -1;
}

void osip_content_length_free(osip_content_length *cl)
{
    if (cl == nullptr)
        return;
    text_free(cl->value);
    rec_delete(cl);
}

// Keeps the whole value verbatim, neither trimmed nor checked to be a number. It has to stay that
// general because the same record also carries Allow, Content-Encoding and MIME-Version values. An
// empty value is refused, and an earlier text is overwritten without being freed.
int osip_content_length_parse(osip_content_length *cl, const char *hvalue)
{
    if (cl == nullptr || hvalue == nullptr || hvalue[0] == '\0')
        return -1;
    cl->value = dup_str(hvalue);
    return cl->value != nullptr ? 0 : -1;
}

bool osipmsg::print_content_length(text_buf &out, const osip_content_length *cl)
{
    if (cl == nullptr || cl->value == nullptr)
        return false;
    return out.put(cl->value);
}

int osip_content_length_to_str(const osip_content_length *cl, char **dest)
{
    return to_str(cl, dest, print_content_length);
}

int osip_content_length_clone(const osip_content_length *cl, osip_content_length **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (cl == nullptr || cl->value == nullptr)
        return -1;
    osip_content_length *c = nullptr;
    if (osip_content_length_init(&c) != 0)
        return -1;
    c->value = dup_str(cl->value);
    if (c->value == nullptr) {
        osip_content_length_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

// ---------------------------------------------------------------- Call-Info

int osip_call_info_init(osip_call_info **ci)
{
    return element_init(ci);
}
void osip_call_info_free(osip_call_info *ci)
{
    element_free(ci);
}

// Reads "<sip:a;b=c>;purpose=icon" as element "<sip:a;b=c>" plus the parameter purpose. The
// element keeps its angle brackets and whatever stands before them, so printing can write it back
// unchanged.
int osip_call_info_parse(osip_call_info *ci, const char *hvalue)
{
    if (ci == nullptr || hvalue == nullptr)
        return -1;
    // The address must stand in angle brackets.
    const char *lt = strchr(hvalue, '<');
    if (lt == nullptr)
        return -1;
    const char *gt = strchr(lt + 1, '>');
    if (gt == nullptr)
        return -1;
    // The search for parameters starts after the closing bracket, because semicolons inside the
    // brackets belong to the address. Starting at the head of the value would cut the address in
    // two.
    const char *semi = strchr(gt + 1, ';');
    if (parse_params(ci->gen_params, semi) != 0)
        return -1;
    ci->element = dup_trim(hvalue, semi != nullptr ? semi : hvalue + strlen(hvalue));
    return ci->element != nullptr ? 0 : -1;
}

namespace osipmsg {
bool print_call_info(text_buf &out, const osip_call_info *ci)
{
    return print_element(out, ci);
}
bool print_accept_encoding(text_buf &out, const osip_accept_encoding *ae)
{
    return print_element(out, ae);
}
} // namespace osipmsg

int osip_call_info_to_str(const osip_call_info *ci, char **dest)
{
    return to_str(ci, dest, print_call_info);
}
int osip_call_info_clone(const osip_call_info *ci, osip_call_info **dest)
{
    return element_clone(ci, dest);
}
// Returns the element as stored, so after a parse the text still includes the angle brackets. It
// stays owned by the record and must not be freed by the caller.
char *osip_call_info_get_uri(const osip_call_info *ci)
{
    return ci != nullptr ? ci->element : nullptr;
}
void osip_call_info_set_uri(osip_call_info *ci, char *uri)
{
    if (ci != nullptr)
        ci->element = uri;
}

// ---------------------------------------------------------------- Accept-Encoding

int osip_accept_encoding_init(osip_accept_encoding **ae)
{
    return element_init(ae);
}
void osip_accept_encoding_free(osip_accept_encoding *ae)
{
    element_free(ae);
}

// Takes the text up to the first semicolon as the element: "gzip;q=0.5" gives "gzip" and the
// parameter q. Accept-Language values are read by the same function. An empty element is refused
// before any parameter is added.
int osip_accept_encoding_parse(osip_accept_encoding *ae, const char *hvalue)
{
    if (ae == nullptr || hvalue == nullptr)
        return -1;
    const char *semi = strchr(hvalue, ';');
    char *element = dup_trim(hvalue, semi != nullptr ? semi : hvalue + strlen(hvalue));
    if (element == nullptr || element[0] == '\0') {
        text_free(element);
        return -1;
    }
    // The element text is not yet in the record at this point, so it must be released here;
    // freeing the record would not reach it.
    if (parse_params(ae->gen_params, semi) != 0) {
        text_free(element);
        return -1;
    }
    ae->element = element;
    return 0;
}

int osip_accept_encoding_to_str(const osip_accept_encoding *ae, char **dest)
{
    return to_str(ae, dest, print_accept_encoding);
}
int osip_accept_encoding_clone(const osip_accept_encoding *ae, osip_accept_encoding **dest)
{
    return element_clone(ae, dest);
}
char *osip_accept_encoding_get_element(const osip_accept_encoding *ae)
{
    return ae != nullptr ? ae->element : nullptr;
}
void osip_accept_encoding_set_element(osip_accept_encoding *ae, char *element)
{
    if (ae != nullptr)
        ae->element = element;
}

// ---------------------------------------------------------------- other headers

int osip_header_init(osip_header **header)
{
    if (header == nullptr)
        return -1;
    *header = rec_new<osip_header>();
    return *header != nullptr ? 0 : -1;
}

void osip_header_free(osip_header *header)
{
    if (header == nullptr)
        return;
    text_free(header->hname);
    text_free(header->hvalue);
    rec_delete(header);
}

// The name is required but the value is not: a header named Subject with a null value prints as
// "Subject: ", with the blank after the colon.
bool osipmsg::print_header(text_buf &out, const osip_header *header)
{
    if (header == nullptr || header->hname == nullptr)
        return false;
    out.put(header->hname);
    out.lit(": ");
    if (header->hvalue != nullptr)
        out.put(header->hvalue);
    return !out.bad;
}

int osip_header_to_str(const osip_header *header, char **dest)
{
    return to_str(header, dest, print_header);
}

int osip_header_clone(const osip_header *header, osip_header **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (header == nullptr || header->hname == nullptr)
        return -1;
    osip_header *c = nullptr;
    if (osip_header_init(&c) != 0)
        return -1;
    c->hname = dup_str(header->hname);
    c->hvalue = dup_str(header->hvalue);
    // A null value in the copy counts as a failure only when the source had one; a header without
    // a value is copied as such.
    if (c->hname == nullptr || (header->hvalue != nullptr && c->hvalue == nullptr)) {
        osip_header_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

char *osip_header_get_name(const osip_header *header)
{
    return header != nullptr ? header->hname : nullptr;
}
void osip_header_set_name(osip_header *header, char *name)
{
    if (header != nullptr)
        header->hname = name;
}
char *osip_header_get_value(const osip_header *header)
{
    return header != nullptr ? header->hvalue : nullptr;
}
void osip_header_set_value(osip_header *header, char *value)
{
    if (header != nullptr)
        header->hvalue = value;
}

// ---------------------------------------------------------------- message setters

int osip_message_set_call_id(osip_message *sip, const char *hvalue)
{
    // The address of the field is formed only when sip exists, so a null message reaches the
    // helper as two null pointers instead of being dereferenced here. The other setters built on
    // set_single do the same.
    return set_single<osip_call_id>(sip, sip ? &sip->call_id : nullptr, hvalue, osip_call_id_init,
                                    osip_call_id_parse, osip_call_id_free);
}

int osip_message_set_cseq(osip_message *sip, const char *hvalue)
{
    return set_single<osip_cseq>(sip, sip ? &sip->cseq : nullptr, hvalue, osip_cseq_init, osip_cseq_parse,
                                 osip_cseq_free);
}

int osip_message_set_content_length(osip_message *sip, const char *hvalue)
{
    return set_single<osip_content_length>(sip, sip ? &sip->content_length : nullptr, hvalue,
                                           osip_content_length_init, osip_content_length_parse,
                                           osip_content_length_free);
}

// MIME-Version is a single text, so it borrows the Content-Length record and its three functions
// instead of having a type of its own.
int osip_message_set_mime_version(osip_message *sip, const char *hvalue)
{
    return set_single<osip_content_length>(sip, sip ? &sip->mime_version : nullptr, hvalue,
                                           osip_content_length_init, osip_content_length_parse,
                                           osip_content_length_free);
}

// Written out by hand because an unreadable value is not an error here: the function returns 0 and
// the message simply has no Content-Type. A caller that needs to know must look at the field
// afterwards.
int osip_message_set_content_type(osip_message *sip, const char *hvalue)
{
    // A second Content-Type is refused and the first stays. This test comes before the one for an
    // empty value, so even an empty second header returns -1.
    if (sip == nullptr || sip->content_type != nullptr)
        return -1;
    if (hvalue == nullptr || hvalue[0] == '\0')
        return 0;
    osip_content_type *ct = nullptr;
    if (osip_content_type_init(&ct) != 0)
        return -1;
    // A type we cannot read is dropped; the message stays readable.
    if (osip_content_type_parse(ct, hvalue) != 0) {
        osip_content_type_free(ct);
        return 0;
    }
    // From here on the message owns the record, which is why this path has no free.
    sip->content_type = ct;
    mark_changed(sip);
    return 0;
}

// Generates one setter per list header. T names both the record type and, by token pasting, its
// functions: osip_call_info yields osip_call_info_init, osip_call_info_parse and
// osip_call_info_free. A type used here therefore needs all three under exactly those names.
#define LIST_SETTER(fn, field, T)                                                                            \
    int fn(osip_message *sip, const char *hvalue)                                                            \
    {                                                                                                        \
        return set_list<T>(sip, sip ? sip->field : nullptr, hvalue, T##_init, T##_parse, T##_free);          \
    }

// The record type decides how a value is read: Accept must contain a slash, the three Info headers
// need an address in angle brackets, and Allow and Content-Encoding are kept as plain text. The
// getter table further down has to name the same type for the same field, since the list elements
// are cast to it.
LIST_SETTER(osip_message_set_accept, accepts, osip_content_type)
LIST_SETTER(osip_message_set_allow, allows, osip_content_length)
LIST_SETTER(osip_message_set_content_encoding, content_encodings, osip_content_length)
LIST_SETTER(osip_message_set_call_info, call_infos, osip_call_info)
LIST_SETTER(osip_message_set_alert_info, alert_infos, osip_call_info)
LIST_SETTER(osip_message_set_error_info, error_infos, osip_call_info)
LIST_SETTER(osip_message_set_accept_encoding, accept_encodings, osip_accept_encoding)
LIST_SETTER(osip_message_set_accept_language, accept_languages, osip_accept_encoding)

#undef LIST_SETTER

// ---------------------------------------------------------------- message getters

osip_call_id *osip_message_get_call_id(const osip_message *sip)
{
    // Hands out the record the message itself holds, not a copy. Null means either no message or
    // no such header.
    return sip != nullptr ? sip->call_id : nullptr;
}
osip_cseq *osip_message_get_cseq(const osip_message *sip)
{
    return sip != nullptr ? sip->cseq : nullptr;
}
osip_content_type *osip_message_get_content_type(const osip_message *sip)
{
    return sip != nullptr ? sip->content_type : nullptr;
}
osip_content_length *osip_message_get_content_length(const osip_message *sip)
{
    return sip != nullptr ? sip->content_length : nullptr;
}
osip_content_length *osip_message_get_mime_version(const osip_message *sip)
{
    return sip != nullptr ? sip->mime_version : nullptr;
}

// Generates the indexed getters. They pass on the result of list_get as it is, unlike
// osip_message_get_header, which reduces it to 0 or -1.
#define LIST_GETTER(fn, field, T)                                                                            \
    int fn(const osip_message *sip, int pos, T **dest)                                                       \
    {                                                                                                        \
        return list_get<T>(sip != nullptr ? sip->field : nullptr, pos, dest);                                \
    }

LIST_GETTER(osip_message_get_accept, accepts, osip_content_type)
LIST_GETTER(osip_message_get_allow, allows, osip_content_length)
LIST_GETTER(osip_message_get_content_encoding, content_encodings, osip_content_length)
LIST_GETTER(osip_message_get_call_info, call_infos, osip_call_info)
LIST_GETTER(osip_message_get_alert_info, alert_infos, osip_call_info)
LIST_GETTER(osip_message_get_error_info, error_infos, osip_call_info)
LIST_GETTER(osip_message_get_accept_encoding, accept_encodings, osip_accept_encoding)
LIST_GETTER(osip_message_get_accept_language, accept_languages, osip_accept_encoding)

#undef LIST_GETTER

// ---------------------------------------------------------------- other headers of a message

namespace {

// Adds a header without looking for one of the same name, so repeated names pile up as separate
// entries. pos is the place in the list: -1 appends and 0 puts it in front. hvalue may be null,
// which gives a header with a name only.
int add_header(osip_message *sip, const char *hname, const char *hvalue, int pos)
{
    if (sip == nullptr || sip->headers == nullptr || hname == nullptr)
        return -1;
    osip_header *h = nullptr;
    if (osip_header_init(&h) != 0)
        return -1;
    h->hname = dup_trim(hname, hname + strlen(hname));
    if (hvalue != nullptr)
        h->hvalue = dup_trim(hvalue, hvalue + strlen(hvalue));
    // The insertion is tried only after both copies are known to be good, since || stops at the
    // first failure. If it fails, the list has not taken the header, so it is still ours to free.
    if (h->hname == nullptr || (hvalue != nullptr && h->hvalue == nullptr) ||
        osip_list_add(sip->headers, h, pos) < 0) {
        osip_header_free(h);
        return -1;
    }
    mark_changed(sip);
    return 0;
}

} // namespace

int osip_message_set_header(osip_message *sip, const char *hname, const char *hvalue)
{
    return add_header(sip, hname, hvalue, -1);
}

// Inserting at 0 moves the existing headers back by one, so positions obtained earlier from
// osip_message_header_get_byname no longer point at the same headers.
int osip_message_set_topheader(osip_message *sip, const char *hname, const char *hvalue)
{
    return add_header(sip, hname, hvalue, 0);
}

int osip_message_get_header(const osip_message *sip, int pos, osip_header **dest)
{
    int r = list_get<osip_header>(sip != nullptr ? sip->headers : nullptr, pos, dest);
    // Callers get a plain success code; any non-negative result of list_get becomes 0.
    return r < 0 ? -1 : 0;
}

// Finds the first header of that name at or after pos and returns its position, or -1. To visit
// all of them, continue from the result plus one: with Subject, X-A, x-a, a search for "X-A" from
// 0 gives 1, from 2 gives 2 and from 3 gives -1. The header in *dest stays owned by the message.
int osip_message_header_get_byname(const osip_message *sip, const char *hname, int pos, osip_header **dest)
{
    if (dest != nullptr)
        *dest = nullptr;
    if (sip == nullptr || sip->headers == nullptr || hname == nullptr || pos < 0)
        return -1;
    osip_list_walk_t w;
    osip_list_walk_first(sip->headers, &w);
    // Skips to the starting position. If pos lies past the end, the walk is exhausted here, the
    // search loop does not run and the result is -1.
    while (osip_list_walk_more(&w) && w.pos < pos)
        osip_list_walk_next(&w);
    // pos advances in step with the walk, also over entries that do not match or have no name, so
    // the returned value is a true list position and not a count of matches.
    for (; osip_list_walk_more(&w); osip_list_walk_next(&w), ++pos) {
        osip_header *h = static_cast<osip_header *>(w.node->element);
        // Header names are compared without regard to case, unlike the Call-ID and CSeq texts
        // above.
        if (h != nullptr && h->hname != nullptr && strcasecmp(h->hname, hname) == 0) {
            // dest may be null when only the position or the mere presence of the header is of
            // interest.
            if (dest != nullptr)
                *dest = h;
            return pos;
        }
    }
    return -1;
}
