// CFxEngineCore: what the effects an engine creates see of it, its parameter
// record. The engine derives from it, so that the effects build below the
// engine and never call into it.
#pragma once

#include <ntddk.h>

#include "FxParams.h"

class CFxEngineCore {
public:
    CFxParams* Params() const { return m_pParams; }

protected:
    CFxParams* m_pParams = NULL;
};
