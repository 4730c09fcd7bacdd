// Template collections (CArray, CTypedPtrArray) live with the others.
#pragma once
#include <afx.h>
