// The whole of sipagent, layer by layer (see each umbrella header for what
// its layer may use). For the tests and tools that drive the program.
#ifndef SIPAGENT_H
#define SIPAGENT_H

#include "base.h"
#include "crypt.h"
#include "net.h"
#include "mg.h"
#include "ua.h"
#include "calls.h"
#include "lines.h"
#include "program.h"

#endif
