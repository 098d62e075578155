// ata module dial_plan.
#ifndef ATA_DIAL_PLAN_H
#define ATA_DIAL_PLAN_H

#endif
