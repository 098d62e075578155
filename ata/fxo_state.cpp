#include "fxo_state.h"

// Rows completed with the call flows.
const ata_state_entry fxo_idle_state[] = {
    {nullptr, nullptr},
};
