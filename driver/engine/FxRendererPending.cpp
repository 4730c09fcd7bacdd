// The renderer objects the engine makes before the 3D renderer is in the
// driver: no voice class yet (the creators answer E_NOTIMPL after their
// format checks), and plain source records that keep their id. The renderer
// replaces each function here when its class arrives.
#include "FxRenderer.h"

namespace {

class CFxPlainSourceRecord : public CFxSourceRecord {
public:
    explicit CFxPlainSourceRecord(ULONG SourceId) : CFxSourceRecord(SourceId) {}
    VOID Enable() override {}
};

}  // namespace

HRESULT FxCreateVoiceObject(CFxEngine* Engine, PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                            ULONG Is3D, ULONG_PTR Argument, ULONG Kind) {
    UNREFERENCED_PARAMETER(Engine);
    UNREFERENCED_PARAMETER(Source);
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Is3D);
    UNREFERENCED_PARAMETER(Argument);
    *Voice = NULL;
    DbgPrint("[FxCreateVoiceObject] no voice renderer (kind %lu)\n", Kind);
    return E_NOTIMPL;
}

CFxSourceRecord* FxCreateSourceRecord(CFxEngine* Engine, ULONG Id) {
    UNREFERENCED_PARAMETER(Engine);
    return new CFxPlainSourceRecord(Id);
}
