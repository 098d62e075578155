// ata module audio.
#ifndef ATA_AUDIO_H
#define ATA_AUDIO_H

#endif
