// The other header families.
#ifndef OSIPPARSER2_OSIP_HEADERS_H
#define OSIPPARSER2_OSIP_HEADERS_H

#endif
