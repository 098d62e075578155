#include "media_fixture.h"
