// SDP offer/answer helper.
#ifndef OSIPPARSER2_OSIP_RFC3264_H
#define OSIPPARSER2_OSIP_RFC3264_H

#endif
