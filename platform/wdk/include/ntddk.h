// Kernel-mode services for driver code: the Windows kernel and HAL as the
// simulated machine provides them.
#pragma once

#include "wdk/ntdef.h"
