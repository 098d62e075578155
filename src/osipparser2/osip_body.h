// Message bodies.
#ifndef OSIPPARSER2_OSIP_BODY_H
#define OSIPPARSER2_OSIP_BODY_H

#endif
