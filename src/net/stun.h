// RFC 3489 STUN message codec: the Binding Request the user agent sends
// and the parse of the Binding Response that carries its public address.
#ifndef SRC_STUN_H
#define SRC_STUN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STUN_MAX_STRING 256
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8
#define STUN_PORT 3478

// Attribute types.
enum {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_PASSWORD = 0x0007,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
};

// Message types.
#define STUN_BIND_REQUEST 0x0001
#define STUN_BIND_RESPONSE 0x0101

#define STUN_FAMILY_IPV4 0x01
#define STUN_FAMILY_IPV6 0x02

#define STUN_CHANGE_IP_FLAG 0x04
#define STUN_CHANGE_PORT_FLAG 0x02

typedef struct {
    uint8_t octet[16];
} UInt128;

typedef struct {
    uint16_t msgType;   // host order
    uint16_t msgLength; // host order, attributes only
    UInt128 id;
} StunMsgHdr;

typedef struct {
    uint16_t port; // host order
    uint32_t addr; // host order
} StunAddress4;

typedef struct {
    uint8_t pad;
    uint8_t family;
    StunAddress4 ipv4;
} StunAtrAddress4;

typedef struct {
    uint32_t value;
} StunAtrChangeRequest;

typedef struct {
    char value[STUN_MAX_STRING];
    uint16_t sizeValue;
} StunAtrString;

typedef struct {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING];
    uint16_t sizeReason;
} StunAtrError;

typedef struct {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
} StunAtrUnknown;

typedef struct {
    char hash[20];
} StunAtrIntegrity;

typedef struct {
    StunMsgHdr msgHdr;

    bool hasMappedAddress;
    StunAtrAddress4 mappedAddress;

    bool hasResponseAddress;
    StunAtrAddress4 responseAddress;

    bool hasChangeRequest;
    StunAtrChangeRequest changeRequest;

    bool hasSourceAddress;
    StunAtrAddress4 sourceAddress;

    bool hasChangedAddress;
    StunAtrAddress4 changedAddress;

    bool hasUsername;
    StunAtrString username;

    bool hasPassword;
    StunAtrString password;

    bool hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;

    bool hasErrorCode;
    StunAtrError errorCode;

    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;

    bool hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
} StunMessage;

// Fills a Binding Request: random transaction ID (its first byte replaced
// by id when id is not 0), CHANGE-REQUEST with the flags, USERNAME when
// username has a size above 0.
void stunBuildReqSimple(StunMessage *msg, const StunAtrString *username, bool changePort, bool changeIp,
                        unsigned int id);

// Writes the wire form into buf: its length, or 0 when it does not fit
// or an attribute is out of range. bufLen below 20 and a string size not
// a multiple of 4 stop the process.
unsigned int stunEncodeMessage(const StunMessage *msg, char *buf, unsigned int bufLen, const StunAtrString *password,
                               bool verbose);

// 1 when buf holds one well-formed message (msg then holds what was read),
// else 0. msg is cleared first.
bool stunParseMessage(const char *buf, unsigned int bufLen, StunMessage *msg, bool verbose);

// A random 32-bit value from the process's private generator.
uint32_t stunRand(void);
uint64_t stunGetSystemTimeSecs(void);

// "%d.%d.%d.%d:%d\n" on standard output.
void printStunAddress4(const StunAddress4 *addr);

// Helpers for long-term credentials and server names.
void stunCreateUserName(const StunAddress4 *source, StunAtrString *username);
void stunCreatePassword(const StunAtrString *username, StunAtrString *password);
void stunGetUserNameAndPassword(const StunAddress4 *dest, StunAtrString *username, StunAtrString *password);
// host[:port] to an address (host order): 1, or 0 (addr 127.0.0.1 when the
// host does not resolve).
bool stunParseHostName(const char *peerName, uint32_t *ip, uint16_t *portVal, uint16_t defaultPort);
bool stunParseServerName(const char *name, StunAddress4 *addr);
// The non-loopback IPv4 addresses of the interfaces (host order), at most max.
int stunFindLocalInterfaces(uint32_t *addresses, int maxSize);

#ifdef __cplusplus
}
#endif

#endif
