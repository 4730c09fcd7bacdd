// Kernel-mode services for driver code: the Windows kernel and HAL as the
// simulated machine provides them.
#pragma once

#include "wdk/ntdef.h"
#include "wdk/ke.h"
#include "wdk/ex.h"
#include "wdk/rtl.h"
#include "wdk/hal.h"
#include "wdk/zw.h"

#if __has_include("wdk/io.h")
#include "wdk/io.h"
#endif
