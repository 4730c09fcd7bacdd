// The object frame every stream stage shares: IFxStage over the port-class
// unknown base, created zero-filled in non-paged pool with its class's tag.
#pragma once

#include <new>

#include <stdunk.h>

#include "FxStage.h"

class CFxStageObject : public IFxStage, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CFxStageObject);
};

// A stage object in non-paged pool, or NULL. The pool block is taken here so
// that an exhausted pool never reaches the constructor. Every member starts
// from its initialiser: what the block held before construction does not
// count (the compiler drops stores made ahead of a constructor).
template <typename Stage>
Stage* FxNewStage(PUNKNOWN UnknownOuter, ULONG Tag) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Stage), Tag);
    if (block == NULL) {
        return NULL;
    }
    return ::new (block) Stage(UnknownOuter);
}

// Hands out the stage's IFxStage with one reference; a failed query destroys
// the object.
template <typename Stage>
NTSTATUS FxCreateStage(PFXSTAGE* Out, PUNKNOWN UnknownOuter, ULONG Tag) {
    Stage* stage = FxNewStage<Stage>(UnknownOuter, Tag);
    if (stage == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = stage->QueryInterface(IID_IFxStage, reinterpret_cast<PVOID*>(Out));
    if (!NT_SUCCESS(status)) {
        delete stage;
    }
    return status;
}
