// The renderer objects the engine makes before the 3D renderer has them:
// plain source records that keep their id. The renderer replaces each
// function here when its class arrives.
#include "FxRenderer.h"

namespace {

class CFxPlainSourceRecord : public CFxSourceRecord {
public:
    explicit CFxPlainSourceRecord(ULONG SourceId) : CFxSourceRecord(SourceId) {}
    VOID Enable() override {}
};

}  // namespace

CFxSourceRecord* FxCreateSourceRecord(CFxEngine* Engine, ULONG Id) {
    UNREFERENCED_PARAMETER(Engine);
    return new CFxPlainSourceRecord(Id);
}
