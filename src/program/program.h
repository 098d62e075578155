// The program: start-up, the steps that bind the phone (with the lines'
// table) into it, and main.
// May use: every layer.
#ifndef SRC_PROGRAM_PROGRAM_H
#define SRC_PROGRAM_PROGRAM_H

#include "startup.h"
#include "steps.h"

#endif
