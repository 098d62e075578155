// SDP session descriptions.
#ifndef OSIPPARSER2_SDP_MESSAGE_H
#define OSIPPARSER2_SDP_MESSAGE_H

#endif
