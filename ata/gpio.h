// ata module gpio.
#ifndef ATA_GPIO_H
#define ATA_GPIO_H

#endif
