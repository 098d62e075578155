// String helpers of the SIP stack.
#ifndef OSIPPARSER2_OSIP_PORT_H
#define OSIPPARSER2_OSIP_PORT_H

#endif
