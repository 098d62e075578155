// The SIP message record and the header table.
#include "osip_message.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "osip_msg_util.h"
#include "osip_port.h"

using namespace osipmsg;

// ---------------------------------------------------------------- header table

namespace {

// The names of the header table, also for the compile-time index.
constexpr const char *parser_header_table_names[NUMBER_OF_HEADERS] = {
    "accept",
    "accept-encoding",
    "accept-language",
    "alert-info",
    "allow",
    "authorization",
    "c",
    "call-id",
    "call-info",
    "contact",
    "content-encoding",
    "content-length",
    "content-type",
    "cseq",
    "e",
    "error-info",
    "f",
    "from",
    "i",
    "l",
    "m",
    "mime-version",
    "proxy-authenticate",
    "proxy-authorization",
    "record-route",
    "route",
    "t",
    "to",
    "v",
    "via",
    "www-authenticate",
};

}  // namespace

// Rows pair a name with its setter by index alone, so they must keep the order of
// parser_header_table_names. The row number is what header_row returns and
// __osip_message_call_method takes. A short form has a row of its own with the setter of the long
// name: "c" and "content-type" both lead to osip_message_set_content_type.
const osip_header_row parser_header_table[NUMBER_OF_HEADERS] = {
    {parser_header_table_names[0], osip_message_set_accept},
    {parser_header_table_names[1], osip_message_set_accept_encoding},
    {parser_header_table_names[2], osip_message_set_accept_language},
    {parser_header_table_names[3], osip_message_set_alert_info},
    {parser_header_table_names[4], osip_message_set_allow},
    {parser_header_table_names[5], osip_message_set_authorization},
    {parser_header_table_names[6], osip_message_set_content_type},
    {parser_header_table_names[7], osip_message_set_call_id},
    {parser_header_table_names[8], osip_message_set_call_info},
    {parser_header_table_names[9], osip_message_set_contact},
    {parser_header_table_names[10], osip_message_set_content_encoding},
    {parser_header_table_names[11], osip_message_set_content_length},
    {parser_header_table_names[12], osip_message_set_content_type},
    {parser_header_table_names[13], osip_message_set_cseq},
    {parser_header_table_names[14], osip_message_set_content_encoding},
    {parser_header_table_names[15], osip_message_set_error_info},
    {parser_header_table_names[16], osip_message_set_from},
    {parser_header_table_names[17], osip_message_set_from},
    {parser_header_table_names[18], osip_message_set_call_id},
    {parser_header_table_names[19], osip_message_set_content_length},
    {parser_header_table_names[20], osip_message_set_contact},
    {parser_header_table_names[21], osip_message_set_mime_version},
    {parser_header_table_names[22], osip_message_set_proxy_authenticate},
    {parser_header_table_names[23], osip_message_set_proxy_authorization},
    {parser_header_table_names[24], osip_message_set_record_route},
    {parser_header_table_names[25], osip_message_set_route},
    {parser_header_table_names[26], osip_message_set_to},
    {parser_header_table_names[27], osip_message_set_to},
    {parser_header_table_names[28], osip_message_set_via},
    {parser_header_table_names[29], osip_message_set_via},
    {parser_header_table_names[30], osip_message_set_www_authenticate},
};

// Nothing to set up at run time: the header index is computed by the compiler.
int parser_init(void)
{
    return 0;
}

namespace {

// A plain loop, because the standard strlen is not usable in a constant expression.
constexpr size_t const_len(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// Names are found by a hash of their length and first and last letters
// (any case), which gives every row of the table a slot of its own: one
// compare decides.
constexpr size_t kSlots = 64;

// Setting 0x20 gives both cases of a letter the same value. For "to" or "TO" the sum is 2 * 2 + 8
// * 116 + 9 * 111 = 1931, and its low six bits give slot 11. The mask works as a remainder only
// while kSlots is a power of two.
constexpr size_t slot_of(size_t n, unsigned char first, unsigned char last)
{
    return (2 * n + 8 * (first | 0x20u) + 9 * (last | 0x20u)) & (kSlots - 1);
}

constexpr size_t kNameMax = 24; // longer than every name of the table

// Filled once by make_index during compilation, then only read: candidate_row uses row and len,
// same_name uses text and fold.
struct row_index {
    // Slot to table row, -1 for a free slot.
    signed char row[kSlots];
    unsigned char len[NUMBER_OF_HEADERS];
    // Each name, and its case bits: 0x20 under a letter, so that a name
    // compares without regard to case by setting them.
    char text[NUMBER_OF_HEADERS][kNameMax];
    char fold[NUMBER_OF_HEADERS][kNameMax];
    // False when two names share a slot or a name does not fit; the static_assert below reads it.
    bool distinct;
};

// Runs over the names in table order and records each one's length, letters, case bits and slot.
// Problems are noted in distinct rather than stopping the loop, so the build fails with the
// message of the static_assert.
constexpr row_index make_index()
{
    row_index ix{};
    // Zero cannot mark a free slot, since it is the row of "accept".
    for (signed char &r : ix.row)
        r = -1;
    ix.distinct = true;
    for (int i = 0; i < NUMBER_OF_HEADERS; ++i) {
        const char *name = parser_header_table_names[i];
        size_t n = const_len(name);
        if (n >= kNameMax)
            ix.distinct = false;
        ix.len[i] = static_cast<unsigned char>(n);
        // The second bound keeps an overlong name inside its array; distinct is already false by
        // then.
        for (size_t k = 0; k < n && k < kNameMax; ++k) {
            ix.text[i][k] = name[k];
            // A hyphen gets no case bit, so it matches only itself. With 0x20 set, the control
            // byte 0x0D would also turn into a hyphen (0x2D).
            ix.fold[i][k] = name[k] >= 'a' && name[k] <= 'z' ? 0x20 : 0;
        }
        size_t slot = slot_of(n, static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[n - 1]));
        // A taken slot would let the later row hide the earlier one, which could then never be
        // found.
        if (ix.row[slot] != -1)
            ix.distinct = false;
        ix.row[slot] = static_cast<signed char>(i);
    }
    return ix;
}

constexpr row_index header_index = make_index();
// Guards changes to the table: a new name that collides with an old one stops the build until
// slot_of or kSlots gives them separate slots.
static_assert(header_index.distinct, "two header names share a slot, or one is too long");

// The only row a name of n bytes (n > 0) can have, or -1.
inline int candidate_row(const char *name, size_t n)
{
    // Reads name[n - 1], which is why n must not be 0.
    int row =
        header_index.row[slot_of(n, static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[n - 1]))];
    // The row is tested before it is used as an index into len. Equal length is also what
    // same_name needs, as it loads bytes by n from both the name and the table.
    return row >= 0 && header_index.len[row] == n ? row : -1;
}

inline uint64_t load8(const char *p)
{
    // Copying through memcpy permits any alignment. Byte order does not matter, because the values
    // are only combined bit by bit and compared for equality.
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline uint32_t load4(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Whether the name of n bytes (the row's length) equals the row's name
// without regard to case, eight or four bytes at a time.
inline bool same_name(const char *name, int row, size_t n)
{
    const char *t = header_index.text[row];
    const char *f = header_index.fold[row];
    // Whole blocks come first, then the last eight bytes, which may overlap them. For
    // "content-type" (12 bytes) the loop compares bytes 0 to 7 and the final load bytes 4 to 11.
    // Nothing past name + n is read, so the name needs no terminator. With exactly eight bytes the
    // loop does not run.
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if ((load8(name + i) | load8(f + i)) != load8(t + i))
                return false;
        return (load8(name + n - 8) | load8(f + n - 8)) == load8(t + n - 8);
    }
    // Two loads cover four to seven bytes: "call-id" is compared as bytes 0 to 3 and 3 to 6, while
    // "from" loads the same four bytes twice.
    if (n >= 4)
        return (load4(name) | load4(f)) == load4(t) && (load4(name + n - 4) | load4(f + n - 4)) == load4(t + n - 4);
    // One to three bytes are left for this loop, such as "v", "to" or "via".
    for (size_t i = 0; i < n; ++i)
        if ((name[i] | f[i]) != t[i])
            return false;
    return true;
}

}  // namespace

// Form of header_row for terminated strings: the table row, or -1 for a null, empty or unknown
// name.
int __osip_message_is_known_header(const char *hname)
{
    if (hname == nullptr)
        return -1;
    return osipmsg::header_row(hname, strlen(hname));
}

// Takes a length, so a name can be looked up inside a larger text. The hash leaves at most one
// candidate row, and same_name then decides, since unrelated names can fall into the same slot.
int osipmsg::header_row(const char *name, size_t n)
{
    if (n == 0)
        return -1;
    int row = candidate_row(name, n);
    return row >= 0 && same_name(name, row, n) ? row : -1;
}

// Hands the value to the setter of the row and returns its result. The -1 of a failed lookup can
// be passed straight in and comes back as -1.
int __osip_message_call_method(int row, osip_message *sip, const char *hvalue)
{
    if (row < 0 || row >= NUMBER_OF_HEADERS)
        return -1;
    return parser_header_table[row].setheader(sip, hvalue);
}

// ---------------------------------------------------------------- list fields

namespace {

// Gives a typed free function the void pointer signature of list_field. The function is a template
// argument and is called with its real type, so no function pointer has to be cast.
template <class T, void (*F)(T *)>
void free_el(void *p)
{
    F(static_cast<T *>(p));
}

// The clone counterpart of free_el. The copy goes through a local T pointer, which avoids treating
// the caller's void pointer as a T pointer.
template <class T, int (*C)(const T *, T **)>
int clone_el(const void *p, void **dest)
{
    T *copy = nullptr;
    int r = C(static_cast<const T *>(p), &copy);
    *dest = copy;
    return r;
}

// Describes one list of the message: where it sits in the record and how to free and copy an
// element. Init, free and clone all loop over these rows, so a list added to the record needs a
// row here to get a head, be released and be copied.
struct list_field {
    osip_list *osip_message::*field;
    void (*free_fn)(void *);
    int (*clone_fn)(const void *, void **);
};

// Builds the function names from T, so osip_via gives osip_via_free and osip_via_clone.
#define LF(field, T)                                                                                         \
    {                                                                                                        \
        &osip_message::field, free_el<T, T##_free>, clone_el<T, T##_clone>                                   \
    }

// Every list of the message, in the order of the record.
const list_field list_fields[] = {
    LF(accepts, osip_content_type),
    LF(accept_encodings, osip_accept_encoding),
    LF(accept_languages, osip_accept_encoding),
    LF(alert_infos, osip_call_info),
    LF(allows, osip_content_length),
    LF(authorizations, osip_authorization),
    LF(call_infos, osip_call_info),
    LF(contacts, osip_from),
    LF(content_encodings, osip_content_length),
    LF(error_infos, osip_call_info),
    LF(proxy_authenticates, osip_www_authenticate),
    LF(proxy_authorizations, osip_authorization),
    LF(record_routes, osip_from),
    LF(routes, osip_from),
    LF(vias, osip_via),
    LF(www_authenticates, osip_www_authenticate),
    LF(headers, osip_header),
    LF(bodies, osip_body),
};

#undef LF

// Follows the table by itself and also sets how many list heads message_block carries.
constexpr int n_lists = sizeof(list_fields) / sizeof(list_fields[0]);
using message_block = with_lists<osip_message, n_lists>;

// Clears the elements in either case, but frees the head only when is_own_head does not claim it.
// The message's own heads lie inside its block and go when osip_message_free releases that.
void list_free_erased(const osip_message *sip, osip_list *l, void (*fn)(void *))
{
    if (l == nullptr)
        return;
    list_clear(l, fn);
    if (!is_own_head<n_lists>(sip, l))
        free(l);
}

// Returns -1 at the first element that cannot be copied and leaves the earlier copies in dst;
// osip_message_clone then frees them with the whole clone. A null src is a success and leaves dst
// as it was.
int list_clone_erased(const osip_list *src, osip_list *dst, const list_field &lf)
{
    if (src == nullptr)
        return 0;
    if (dst == nullptr)
        return -1;
    for (void *el : osip_list_items<void>(src)) {
        void *copy = nullptr;
        if (lf.clone_fn(el, &copy) != 0)
            return -1;
        if (osip_list_add(dst, copy, -1) < 0) {
            // The copy was not linked into dst, so freeing the clone would not reach it.
            lf.free_fn(copy);
            return -1;
        }
    }
    return 0;
}

// Deep copy of a single header record; a null record stays null.
template <class T>
int clone_single(const T *src, T **dest, int (*clone)(const T *, T **))
{
    if (src == nullptr)
        return 0;
    return clone(src, dest);
}

} // namespace

// ---------------------------------------------------------------- life cycle

int osip_message_init(osip_message **sip)
{
    if (sip == nullptr)
        return -1;
    // The list heads live in the same allocation as the record.
    message_block *b = rec_new<message_block>();
    if (b == nullptr) {
        *sip = nullptr;
        return -1;
    }
    // Callers get a pointer to the record inside the block. Each list field is then pointed at the
    // head with the same index as its row in list_fields.
    osip_message *m = &b->rec;
    // The zeroed heads are empty lists already.
    for (int i = 0; i < n_lists; ++i)
        m->*list_fields[i].field = &b->heads[i];
    m->message_property = OSIP_MESSAGE_NEW;
    *sip = m;
    return 0;
}

void osip_message_free(osip_message *sip)
{
    if (sip == nullptr)
        return;
    text_free(sip->sip_version);
    osip_uri_free(sip->req_uri);
    text_free(sip->sip_method);
    text_free(sip->reason_phrase);
    // Must come before the block is released, because the message's own list heads are part of it.
    for (const list_field &lf : list_fields)
        list_free_erased(sip, sip->*lf.field, lf.free_fn);
    osip_call_id_free(sip->call_id);
    osip_content_length_free(sip->content_length);
    osip_content_type_free(sip->content_type);
    osip_cseq_free(sip->cseq);
    osip_from_free(sip->from);
    osip_content_length_free(sip->mime_version);
    osip_from_free(sip->to);
    text_free(sip->message);
    // Turns the record pointer back into the block it was allocated as. This holds only for
    // messages made by osip_message_init, and only with rec at the start of the block.
    rec_delete(reinterpret_cast<message_block *>(sip));
}

// Builds a deep copy in c and hands it out only when every part has succeeded; on failure dest
// holds null. A null message is an error, whereas null texts, headers or lists inside one are
// simply left out.
int osip_message_clone(const osip_message *sip, osip_message **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (sip == nullptr)
        return -1;
    osip_message *c = nullptr;
    if (osip_message_init(&c) != 0)
        return -1;

    bool ok = true;
    c->sip_version = dup_str(sip->sip_version);
    c->sip_method = dup_str(sip->sip_method);
    c->reason_phrase = dup_str(sip->reason_phrase);
    // A null copy means failure only when the source text was not null.
    ok = (sip->sip_version == nullptr || c->sip_version != nullptr) &&
         (sip->sip_method == nullptr || c->sip_method != nullptr) &&
         (sip->reason_phrase == nullptr || c->reason_phrase != nullptr);
    c->status_code = sip->status_code;
    // From here on ok short-circuits: after the first failure no further header is copied, and
    // control falls through to the cleanup below.
    ok = ok && clone_single<osip_uri>(sip->req_uri, &c->req_uri, osip_uri_clone) == 0;
    ok = ok && clone_single<osip_call_id>(sip->call_id, &c->call_id, osip_call_id_clone) == 0;
    ok = ok && clone_single<osip_content_length>(sip->content_length, &c->content_length,
                                                 osip_content_length_clone) == 0;
    ok = ok &&
         clone_single<osip_content_type>(sip->content_type, &c->content_type, osip_content_type_clone) == 0;
    ok = ok && clone_single<osip_cseq>(sip->cseq, &c->cseq, osip_cseq_clone) == 0;
    ok = ok && clone_single<osip_from>(sip->from, &c->from, osip_from_clone) == 0;
    ok = ok && clone_single<osip_content_length>(sip->mime_version, &c->mime_version,
                                                 osip_content_length_clone) == 0;
    ok = ok && clone_single<osip_from>(sip->to, &c->to, osip_from_clone) == 0;
    for (const list_field &lf : list_fields) {
        if (!ok)
            break;
        // osip_message_init already gave c an empty head for each list, so elements are only
        // appended.
        ok = list_clone_erased(sip->*lf.field, c->*lf.field, lf) == 0;
    }
    if (ok && sip->message != nullptr) {
        c->message = dup_str(sip->message);
        ok = c->message != nullptr;
    }
    if (!ok) {
        // c is a complete message at every stage, so the normal free also releases a half-filled
        // one.
        osip_message_free(c);
        return -1;
    }
    // Replaces the OSIP_MESSAGE_NEW set by osip_message_init, so the copy has the same state as
    // its source, matching the text copied above.
    c->message_property = sip->message_property;
    *dest = c;
    return 0;
}

// ---------------------------------------------------------------- start line

void osip_message_set_version(osip_message *sip, char *version)
{
    // Stores the pointer without copying; the message then owns the text, and osip_message_free
    // releases it. An earlier value is overwritten, not freed, so a caller replacing it has to
    // release the old one. The method and reason phrase setters work the same way.
    if (sip != nullptr)
        sip->sip_version = version;
}
char *osip_message_get_version(const osip_message *sip)
{
    // The message's own text, not a copy: it must not be used after the message is freed.
    return sip != nullptr ? sip->sip_version : nullptr;
}
void osip_message_set_uri(osip_message *sip, osip_uri *uri)
{
    // Takes over the uri itself; osip_message_free later passes it to osip_uri_free.
    if (sip != nullptr)
        sip->req_uri = uri;
}
osip_uri *osip_message_get_uri(const osip_message *sip)
{
    return sip != nullptr ? sip->req_uri : nullptr;
}
void osip_message_set_method(osip_message *sip, char *method)
{
    if (sip != nullptr)
        sip->sip_method = method;
}
char *osip_message_get_method(const osip_message *sip)
{
    return sip != nullptr ? sip->sip_method : nullptr;
}
void osip_message_set_status_code(osip_message *sip, int status_code)
{
    if (sip != nullptr)
        sip->status_code = status_code;
}
int osip_message_get_status_code(const osip_message *sip)
{
    // -1 stands for a null message.
    return sip != nullptr ? sip->status_code : -1;
}
void osip_message_set_reason_phrase(osip_message *sip, char *reason)
{
    if (sip != nullptr)
        sip->reason_phrase = reason;
}
char *osip_message_get_reason_phrase(const osip_message *sip)
{
    return sip != nullptr ? sip->reason_phrase : nullptr;
}

// ---------------------------------------------------------------- text state

int osip_message_get__property(const osip_message *sip)
{
    return sip != nullptr ? sip->message_property : -1;
}

// The start line setters above leave message_property alone, so a caller who edits a message
// through them marks the change with this call.
int osip_message_force_update(osip_message *sip)
{
    if (sip == nullptr)
        return -1;
    // Only the state changes; a text held in message stays in place.
    sip->message_property = OSIP_MESSAGE_CHANGED;
    return 0;
}
