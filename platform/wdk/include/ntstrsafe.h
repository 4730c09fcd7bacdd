// Safe string functions for kernel code (declared with the other run-time
// library routines).
#pragma once

#include "wdk/rtl.h"
