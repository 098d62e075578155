// SIP URIs and their parameters.
#ifndef OSIPPARSER2_OSIP_URI_H
#define OSIPPARSER2_OSIP_URI_H

#endif
