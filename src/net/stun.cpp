/*
 * Builds, encodes and parses STUN messages and offers helpers for server names, credentials and
 * local addresses. A StunMessage carries a has flag beside each optional attribute: the encoder
 * writes those that are set, and the parser sets them while it walks the received bytes. Addresses
 * and ports are in host order inside the structures and are turned into big-endian bytes only by
 * the writer and back by get16 and get32. Malformed input is answered with false or 0, while
 * broken preconditions on buffer and string sizes end the process.
 */
#include "stun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gw_escape.h"
#include "gw_random.h"

namespace {

// Two bytes of type, two of length and a 16-byte ID. The length field on the wire does not count
// these 20 bytes.
const unsigned kHeaderSize = 20;
// Stand-in for an HMAC: the integrity field is not checked by the servers
// this agent talks to, and the agent never sends a password.
const char kStubHmac[21] = "ttut-wjp-nurwfkrenaw";

// For mistakes of the calling code only; it does not return. Received data must not lead here, so
// the parse functions report their errors by returning false.
[[noreturn]] void fatal(const char *what)
{
    fprintf(stderr, "%s:%d: assertion \"%s\" failed\n", __FILE__, __LINE__, what);
    abort();
}

uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
// Built from single bytes, so neither alignment nor the byte order of the host matters. The cast
// comes before the shift because a byte of 0x80 or more shifted by 24 would overflow an int.
uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Bounded writer: once a write does not fit, nothing more is written.
struct writer {
    unsigned char *buf;
    unsigned size;
    unsigned pos = 0;
    bool failed = false;
    // Since pos never passes size, size - pos cannot wrap, whereas pos + n could. The failure
    // sticks, so the encoder can make all its writes unchecked and look at failed once at the end.
    bool room(unsigned n)
    {
        if (failed || n > size - pos)
            failed = true;
        return !failed;
    }
    void u8(unsigned v)
    {
        if (room(1))
            buf[pos++] = (unsigned char)v;
    }
    void u16(unsigned v)
    {
        if (room(2)) {
            buf[pos++] = (unsigned char)(v >> 8);
            buf[pos++] = (unsigned char)v;
        }
    }
    // Goes out as two halves, so with two bytes left the first half is still written. This does no
    // harm, as failed is then set and the encoder returns 0.
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void raw(const void *p, unsigned n)
    {
        // An empty value needs no space and must not reach memcpy.
        if (n && room(n)) {
            memcpy(buf + pos, p, n);
            pos += n;
        }
    }
};

// The length 8 covers padding byte, family byte, port and address. The family is written as IPv4
// whatever the structure says, because the structure holds only an IPv4 address.
void encode_address(writer &w, uint16_t type, const StunAtrAddress4 &a)
{
    w.u16(type);
    w.u16(8);
    w.u8(a.pad);
    w.u8(STUN_FAMILY_IPV4);
    w.u16(a.ipv4.port);
    w.u32(a.ipv4.addr);
}

// The caller must pad the value to whole 4-byte words, as stunCreateUserName does; another size
// ends the process. A value over the maximum gives false before anything is written, and the
// encoder then returns 0.
bool encode_string(writer &w, uint16_t type, const StunAtrString &s)
{
    if (s.sizeValue % 4 != 0)
        fatal("patr->sizeValue % 4 == 0");
    if (s.sizeValue > STUN_MAX_STRING)
        return false;
    w.u16(type);
    w.u16(s.sizeValue);
    w.raw(s.value, s.sizeValue);
    return true;
}

void trace_address(bool verbose, const char *label, const StunAtrAddress4 &a)
{
    if (!verbose)
        return;
    printf("%s", label);
    printStunAddress4(&a.ipv4);
}

// The fixed length of 8 is checked first, so the reads up to body + 7 stay inside the value.
// Fields of out may already be set when the family is refused; the result counts only on true.
bool parse_address(const unsigned char *body, unsigned len, StunAtrAddress4 &out, bool verbose)
{
    if (len != 8) {
        printf("hdrlen wrong for Address\n");
        return false;
    }
    out.pad = body[0];
    out.family = body[1];
    if (out.family == STUN_FAMILY_IPV6) {
        printf("ipv6 not supported\n");
        return false;
    }
    if (out.family != STUN_FAMILY_IPV4) {
        printf("bad address family: %x\n", out.family);
        return false;
    }
    out.ipv4.port = get16(body + 2);
    out.ipv4.addr = get32(body + 4);
    (void)verbose;
    return true;
}

bool parse_string(const unsigned char *body, unsigned len, StunAtrString &out)
{
    // The limit is exclusive so that the NUL at value[len] still fits. sizeValue keeps the wire
    // length, which may include padding zeros.
    if (len >= STUN_MAX_STRING) {
        printf("String is too large\n");
        return false;
    }
    if (len % 4 != 0) {
        printf("Bad length string %d\n", (int)len);
        return false;
    }
    memcpy(out.value, body, len);
    out.value[len] = 0;
    out.sizeValue = (uint16_t)len;
    return true;
}

bool parse_error(const unsigned char *body, unsigned len, StunAtrError &out)
{
    // 4 bytes of code, then a reason that must leave room for its NUL.
    if (len > 4 + STUN_MAX_STRING - 1) {
        printf("head on Error too large\n");
        return false;
    }
    // Without this check len - 4 would wrap to a huge reason length.
    if (len < 4) {
        printf("head on Error too small\n");
        return false;
    }
    // The first two bytes are padding, then class and number: code 401 arrives as class 4 and
    // number 1. A len of 12 leaves a reason of 8 bytes.
    out.pad = get16(body);
    out.errorClass = body[2];
    out.number = body[3];
    out.sizeReason = (uint16_t)(len - 4);
    memcpy(out.reason, body + 4, out.sizeReason);
    out.reason[out.sizeReason] = 0;
    return true;
}

bool parse_unknown(const unsigned char *body, unsigned len, StunAtrUnknown &out)
{
    if (len >= 2 * STUN_MAX_UNKNOWN_ATTRIBUTES + 4 || len % 4 != 0)
        return false;
    // Each listed type takes 2 bytes; an odd count is padded by a repeat.
    out.numAttributes = (uint16_t)(len / 2);
    // A repeat used as padding is not recognised as such: three types sent by our encoder come
    // back as four, the last one twice.
    for (unsigned i = 0; i < out.numAttributes; i++)
        out.attrType[i] = get16(body + 2 * i);
    return true;
}

} // namespace

extern "C" uint32_t stunRand(void) { return gw_random_u32(); }

extern "C" uint64_t stunGetSystemTimeSecs(void) { return (uint64_t)time(nullptr); }

extern "C" void printStunAddress4(const StunAddress4 *a)
{
    if (!a)
        return;
    uint32_t ip = a->addr;
    printf("%d.%d.%d.%d:%d\n", (int)(ip >> 24) & 0xff, (int)(ip >> 16) & 0xff, (int)(ip >> 8) & 0xff, (int)ip & 0xff,
           (int)a->port);
}

// Prepares a binding request for stunEncodeMessage. The whole message is cleared first, so
// attributes not set here are absent. The username is copied and may be null or empty, in which
// case the attribute is left out.
extern "C" void stunBuildReqSimple(StunMessage *msg, const StunAtrString *username, bool changePort, bool changeIp,
                                   unsigned int id)
{
    if (!msg)
        return;
    memset(msg, 0, sizeof *msg);
    msg->msgHdr.msgType = STUN_BIND_REQUEST;
    // Four random words fill the 16 bytes of the ID; their byte order is of no interest.
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = stunRand();
        memcpy(msg->msgHdr.id.octet + i, &r, 4);
    }
    // A non-zero id replaces only the first byte, so that a caller can tell its requests apart by
    // octet[0] in the reply. Only the low 8 bits survive: 258 becomes 2. The other 15 bytes stay
    // random.
    if (id != 0)
        msg->msgHdr.id.octet[0] = (uint8_t)id;
    // The attribute is sent even when neither flag is wanted; its value is then 0.
    msg->hasChangeRequest = true;
    msg->changeRequest.value = (changeIp ? STUN_CHANGE_IP_FLAG : 0) | (changePort ? STUN_CHANGE_PORT_FLAG : 0);
    if (username && username->sizeValue > 0) {
        msg->hasUsername = true;
        msg->username = *username;
    }
}

// Returns the number of bytes written, or 0 when the message is null, a value is too long or the
// buffer too small. After a 0 the buffer may hold part of a message and must not be sent.
// Attributes go out in the fixed order of the blocks below.
extern "C" unsigned int stunEncodeMessage(const StunMessage *msg, char *buf, unsigned int bufLen,
                                          const StunAtrString *password, bool verbose)
{
    if (bufLen < kHeaderSize)
        fatal("bufLen >= sizeof(StunMsgHdr)");
    if (!msg || !buf)
        return 0;
    writer w{reinterpret_cast<unsigned char *>(buf), bufLen};
    w.u16(msg->msgHdr.msgType);
    // The length is not known yet; bytes 2 and 3 are filled in at the end.
    w.u16(0);
    w.raw(msg->msgHdr.id.octet, 16);
    if (verbose)
        printf("Encoding stun message: ");

    if (msg->hasMappedAddress) {
        trace_address(verbose, "mappedAddress is ", msg->mappedAddress);
        encode_address(w, STUN_ATTR_MAPPED_ADDRESS, msg->mappedAddress);
    }
    if (msg->hasResponseAddress) {
        trace_address(verbose, "reponseAddress is ", msg->responseAddress);
        encode_address(w, STUN_ATTR_RESPONSE_ADDRESS, msg->responseAddress);
    }
    if (msg->hasChangeRequest) {
        if (verbose)
            printf("Encoding ChangeRequest: %x\n", msg->changeRequest.value);
        w.u16(STUN_ATTR_CHANGE_REQUEST);
        w.u16(4);
        w.u32(msg->changeRequest.value);
    }
    if (msg->hasSourceAddress) {
        trace_address(verbose, "sourceAddress is ", msg->sourceAddress);
        encode_address(w, STUN_ATTR_SOURCE_ADDRESS, msg->sourceAddress);
    }
    if (msg->hasChangedAddress) {
        trace_address(verbose, "changedAddress is ", msg->changedAddress);
        encode_address(w, STUN_ATTR_CHANGED_ADDRESS, msg->changedAddress);
    }
    if (msg->hasUsername) {
        // The size is tested before printing because encode_string, which refuses an oversized
        // value, runs only afterwards.
        if (verbose && msg->username.sizeValue <= STUN_MAX_STRING)
            printf("Encoding Username: %s\n", gw_escaped(msg->username.value, msg->username.sizeValue, 0).c_str());
        if (!encode_string(w, STUN_ATTR_USERNAME, msg->username))
            return 0;
    }
    if (msg->hasPassword && !encode_string(w, STUN_ATTR_PASSWORD, msg->password))
        return 0;
    if (msg->hasErrorCode) {
        const StunAtrError &e = msg->errorCode;
        // Checked before the reason is printed or copied, as both read sizeReason bytes from it.
        if (e.sizeReason > STUN_MAX_STRING)
            return 0;
        if (verbose)
            printf("Encoding ErrorCode: class=%d number=%d reason=%s\n", e.errorClass, e.number,
                   gw_escaped(e.reason, e.sizeReason, 0).c_str());
        w.u16(STUN_ATTR_ERROR_CODE);
        // The value is the 4-byte code and the reason, nothing more.
        w.u16(4u + e.sizeReason);
        w.u16(e.pad);
        w.u8(e.errorClass);
        w.u8(e.number);
        w.raw(e.reason, e.sizeReason);
    }
    if (msg->hasUnknownAttributes) {
        const StunAtrUnknown &u = msg->unknownAttributes;
        if (u.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES)
            return 0;
        if (verbose)
            printf("Encoding UnknownAttribute: ???\n");
        // Whole 4-byte words: an odd count repeats its last type.
        unsigned slots = u.numAttributes + (u.numAttributes % 2);
        w.u16(STUN_ATTR_UNKNOWN_ATTRIBUTES);
        // Three types give 4 slots and a length of 8, with the third type written twice. With no
        // types there are no slots, so the loop does not run and the index numAttributes - 1 is
        // never used.
        w.u16(2u * slots);
        for (unsigned i = 0; i < slots; i++)
            w.u16(u.attrType[i < u.numAttributes ? i : u.numAttributes - 1]);
    }
    if (msg->hasReflectedFrom) {
        trace_address(verbose, "reflectedFrom is ", msg->reflectedFrom);
        encode_address(w, STUN_ATTR_REFLECTED_FROM, msg->reflectedFrom);
    }
    if (password && password->sizeValue > 0) {
        w.u16(STUN_ATTR_MESSAGE_INTEGRITY);
        w.u16(20);
        w.raw(kStubHmac, 20);
    }
    if (verbose)
        printf("\n");
    // The first test must come first: if nothing failed, the header was written, pos is at least
    // 20 and the subtraction cannot wrap. The second keeps the length within its 16-bit field.
    if (w.failed || w.pos - kHeaderSize > 0xffff)
        return 0;
    unsigned total = w.pos;
    // High byte first, without the header. A request with only a change request is 20 + 8 = 28
    // bytes long, so these bytes become 0 and 8.
    buf[2] = (char)((total - kHeaderSize) >> 8);
    buf[3] = (char)(total - kHeaderSize);
    return total;
}

// Fills msg from one received datagram. The has flags are raised before the attribute is checked,
// so after a false return neither flags nor values may be used. If an attribute occurs twice, the
// later one replaces the earlier.
extern "C" bool stunParseMessage(const char *data, unsigned int size, StunMessage *msg, bool verbose)
{
    if (!msg)
        return false;
    if (verbose)
        printf("Received stun message: %d bytes\n", (int)size);
    memset(msg, 0, sizeof *msg);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    if (!p || size < kHeaderSize) {
        printf("Bad message\n");
        return false;
    }
    msg->msgHdr.msgType = get16(p);
    msg->msgHdr.msgLength = get16(p + 2);
    memcpy(msg->msgHdr.id.octet, p + 4, 16);
    // The sizes must agree exactly: both a cut datagram and one with extra bytes at the end are
    // refused. From here on msgLength can be relied on as the count of readable bytes.
    if (size != (unsigned)msg->msgHdr.msgLength + kHeaderSize) {
        printf("Message header length doesn't match message size: %d - %d\n", (int)msg->msgHdr.msgLength, (int)size);
        return false;
    }

    const unsigned char *body = p + kHeaderSize;
    unsigned left = msg->msgHdr.msgLength;
    while (left > 0) {
        // The attribute's header and its whole value must lie inside.
        if (left < 4) {
            printf("Bad message\n");
            return false;
        }
        unsigned type = get16(body);
        unsigned len = get16(body + 2);
        // The sum is at most 65539 and cannot overflow an unsigned. This check lets the cases
        // below read up to len bytes at v without further care.
        if (len + 4 > left) {
            printf("claims attribute is larger than size of message (attribute type=%x)\n", type);
            return false;
        }
        const unsigned char *v = body + 4;
        switch (type) {
        case STUN_ATTR_MAPPED_ADDRESS:
            msg->hasMappedAddress = true;
            if (!parse_address(v, len, msg->mappedAddress, verbose)) {
                printf("problem parsing MappedAaddress\n");
                return false;
            }
            trace_address(verbose, "MappedAddress = ", msg->mappedAddress);
            break;
        case STUN_ATTR_RESPONSE_ADDRESS:
            msg->hasResponseAddress = true;
            if (!parse_address(v, len, msg->responseAddress, verbose)) {
                printf("problem parsing ResponseAddress\n");
                return false;
            }
            trace_address(verbose, "ResponseAddress = ", msg->responseAddress);
            break;
        case STUN_ATTR_CHANGE_REQUEST:
            msg->hasChangeRequest = true;
            if (len != 4) {
                printf("hdr length = %d expecting %d\n", (int)len, 4);
                printf("Incorrect size for ChangRequest\n");
                printf("problem parsing ChangeRequest\n");
                return false;
            }
            msg->changeRequest.value = get32(v);
            if (verbose)
                printf("ChangeRequest = %u\n", msg->changeRequest.value);
            break;
        case STUN_ATTR_SOURCE_ADDRESS:
            msg->hasSourceAddress = true;
            if (!parse_address(v, len, msg->sourceAddress, verbose)) {
                printf("problem parsing SourceAddress\n");
                return false;
            }
            trace_address(verbose, "SourceAddress = ", msg->sourceAddress);
            break;
        case STUN_ATTR_CHANGED_ADDRESS:
            msg->hasChangedAddress = true;
            if (!parse_address(v, len, msg->changedAddress, verbose)) {
                printf("problem parsing ChangedAddress\n");
                return false;
            }
            trace_address(verbose, "ChangedAddress = ", msg->changedAddress);
            break;
        case STUN_ATTR_USERNAME:
            msg->hasUsername = true;
            if (!parse_string(v, len, msg->username)) {
                printf("problem parsing Username\n");
                return false;
            }
            if (verbose)
                printf("Username = %s\n", gw_escaped(msg->username.value, msg->username.sizeValue, 0).c_str());
            break;
        case STUN_ATTR_PASSWORD:
            msg->hasPassword = true;
            if (!parse_string(v, len, msg->password)) {
                printf("problem parsing Password\n");
                return false;
            }
            // Only the arrival is traced; the password itself stays out of the output.
            if (verbose)
                printf("Password received\n");
            break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            msg->hasMessageIntegrity = true;
            if (len != 20) {
                printf("MessageIntegrity must be 20 bytes\n");
                printf("problem parsing MessageIntegrity\n");
                return false;
            }
            memcpy(msg->messageIntegrity.hash, v, 20);
            if (verbose)
                printf("MessageIntegrity = 20 bytes\n");
            break;
        case STUN_ATTR_ERROR_CODE:
            msg->hasErrorCode = true;
            if (!parse_error(v, len, msg->errorCode)) {
                printf("problem parsing ErrorCode\n");
                return false;
            }
            if (verbose)
                printf("ErrorCode = %d %d %s\n", msg->errorCode.errorClass, msg->errorCode.number,
                       gw_escaped(msg->errorCode.reason, msg->errorCode.sizeReason, 0).c_str());
            break;
        case STUN_ATTR_UNKNOWN_ATTRIBUTES:
            msg->hasUnknownAttributes = true;
            if (!parse_unknown(v, len, msg->unknownAttributes)) {
                printf("problem parsing UnknownAttribute\n");
                return false;
            }
            if (verbose)
                printf("UnknownAttribute = %d types\n", msg->unknownAttributes.numAttributes);
            break;
        case STUN_ATTR_REFLECTED_FROM:
            msg->hasReflectedFrom = true;
            if (!parse_address(v, len, msg->reflectedFrom, verbose)) {
                printf("problem parsing ReflectedFrom\n");
                return false;
            }
            trace_address(verbose, "ReflectedFrom = ", msg->reflectedFrom);
            break;
        default:
            // STUN splits the type range in two: up to 0x7FFF the receiver must understand an
            // attribute, so an unknown one spoils the whole message. From 0x8000 on it may be
            // skipped, and the loop goes on behind it.
            if (type <= 0x7FFF) {
                printf("Unknown comprehension required attribute %x\n", type);
                return false;
            }
            if (verbose)
                printf("Unknown attribute: %x\n", type);
            break;
        }
        // An address attribute moves on by 4 + 8 = 12 bytes. Because len + 4 was checked against
        // left, the subtraction stops at 0 at the lowest, and at least 4 bytes are used per round,
        // so the loop ends.
        body += 4 + len;
        left -= 4 + len;
    }
    return true;
}

extern "C" void stunCreateUserName(const StunAddress4 *source, StunAtrString *username)
{
    if (!source || !username)
        return;
    uint32_t r = stunRand();
    char text[STUN_MAX_STRING];
    // Three groups of 8 hex digits, each with a colon, always make 27 characters, since the casts
    // keep every value within 32 bits. The random word makes names differ even within the same
    // second.
    int n = snprintf(text, sizeof text, "%08x:%08x:%08x:", (unsigned)source->addr, (unsigned)r,
                     (unsigned)stunGetSystemTimeSecs());
    // 40 more hex digits follow, and the last snprintf also writes a NUL at n + 40, so that index
    // must lie inside text.
    if (n <= 0 || n + 40 >= STUN_MAX_STRING)
        fatal("l+1 < STUN_MAX_STRING");
    // Each round writes two digits and a NUL, which the next round overwrites.
    for (int i = 0; i < 20; i++)
        snprintf(text + n + 2 * i, 3, "%02x", (unsigned char)kStubHmac[i]);
    unsigned len = (unsigned)n + 40;
    // Strings go on the wire in whole 4-byte words.
    while (len % 4 != 0)
        text[len++] = 0;
    // The length is now 27 + 40 = 67, padded to 68 with one zero byte. This satisfies the
    // whole-word rule that encode_string enforces.
    memcpy(username->value, text, len);
    username->value[len < STUN_MAX_STRING ? len : STUN_MAX_STRING - 1] = 0;
    username->sizeValue = (uint16_t)len;
}

extern "C" void stunCreatePassword(const StunAtrString *username, StunAtrString *password)
{
    (void)username;
    if (!password)
        return;
    for (int i = 0; i < 20; i++)
        snprintf(password->value + 2 * i, 3, "%02x", (unsigned char)kStubHmac[i]);
    password->value[40] = 0;
    // 40 is already a multiple of 4, so no padding is needed before the value goes to
    // encode_string.
    password->sizeValue = 40;
}

extern "C" void stunGetUserNameAndPassword(const StunAddress4 *dest, StunAtrString *username, StunAtrString *password)
{
    stunCreateUserName(dest, username);
    stunCreatePassword(username, password);
}

// Splits "host:port", looks the host up and returns the address in host order. The call blocks in
// gethostbyname. *portVal is set before the lookup, so it may have changed even when the result is
// false.
extern "C" bool stunParseHostName(const char *peerName, uint32_t *ip, uint16_t *portVal, uint16_t defaultPort)
{
    if (!peerName || !ip || !portVal)
        return false;
    char host[513];
    size_t n = strlen(peerName);
    if (n >= sizeof host)
        return false;
    // Works on a copy because the colon is overwritten with a NUL to cut off the host.
    memcpy(host, peerName, n + 1);
    int port = defaultPort;
    char *sep = strchr(host, ':');
    if (sep) {
        *sep = 0;
        char *end = nullptr;
        errno = 0;
        long v = strtol(sep + 1, &end, 10);
        // The text after the colon counts only if it is a complete number. "host:5000" gives 5000,
        // while "host:" and "host:50x" keep defaultPort.
        if (sep[1] && end && *end == 0 && errno == 0)
            port = (int)v;
    }
    // Ports 1024 to 65534 are accepted, and defaultPort has to pass the same test. 65535 is
    // excluded, the value stunParseServerName uses to mark a failed parse.
    if (port <= 1023 || port >= 65535)
        return false;
    *portVal = (uint16_t)port;
    struct hostent *h = gethostbyname(host);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) {
        fprintf(stderr, "error was %d\n", errno);
        *ip = 0x7f000001u;
        return false;
    }
    uint32_t a;
    memcpy(&a, h->h_addr_list[0], 4);
    *ip = ntohl(a);
    return true;
}

extern "C" bool stunParseServerName(const char *name, StunAddress4 *addr)
{
    if (!addr)
        return false;
    bool ok = stunParseHostName(name, &addr->addr, &addr->port, STUN_PORT);
    // Overwrites the port that stunParseHostName may already have stored, so that a caller can
    // recognise an unusable address from the structure alone.
    if (!ok)
        addr->port = 0xFFFF;
    return ok;
}

// Writes up to maxSize IPv4 addresses in host order and returns their number. 0 stands both for no
// address found and for a failed system call.
extern "C" int stunFindLocalInterfaces(uint32_t *addresses, int maxSize)
{
    // Nothing is sent on this socket; the interface ioctls merely need a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    struct ifreq reqs[100];
    struct ifconf ifc;
    memset(reqs, 0, sizeof reqs);
    ifc.ifc_len = (int)sizeof reqs;
    ifc.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        close(fd);
        return 0;
    }
    int count = 0;
    // The kernel has replaced ifc_len by the number of bytes it filled in, so 120 bytes with
    // 40-byte entries mean 3 interfaces.
    int entries = ifc.ifc_len / (int)sizeof(struct ifreq);
    for (int i = 0; i < entries && count < maxSize && addresses; i++) {
        // Works on a copy, as the ioctl takes the interface name from the request and writes the
        // address back into it.
        struct ifreq r = reqs[i];
        if (ioctl(fd, SIOCGIFADDR, &r) < 0 || r.ifr_addr.sa_family != AF_INET)
            continue;
        struct sockaddr_in sin;
        memcpy(&sin, &r.ifr_addr, sizeof sin);
        uint32_t a = ntohl(sin.sin_addr.s_addr);
        if ((a >> 24) == 127)
            continue;
        addresses[count++] = a;
    }
    close(fd);
    return count;
}
