// The Via header.
#ifndef OSIPPARSER2_OSIP_VIA_H
#define OSIPPARSER2_OSIP_VIA_H

#endif
