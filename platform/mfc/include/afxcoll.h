// Collections (CPtrArray, CStringArray, CMapStringToString) live in afx.h.
#pragma once
#include <afx.h>
