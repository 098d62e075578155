// Authentication headers.
#ifndef OSIPPARSER2_OSIP_AUTH_H
#define OSIPPARSER2_OSIP_AUTH_H

#endif
