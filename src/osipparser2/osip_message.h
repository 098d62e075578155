// The SIP message record and the header table.
#ifndef OSIPPARSER2_OSIP_MESSAGE_H
#define OSIPPARSER2_OSIP_MESSAGE_H

#endif
