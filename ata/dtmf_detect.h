// ata module dtmf_detect.
#ifndef ATA_DTMF_DETECT_H
#define ATA_DTMF_DETECT_H

#endif
