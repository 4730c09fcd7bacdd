// The engine's renderer bookkeeping: the voice list, the 2D and 3D slot
// tables with voice stealing, and the source records.
#include "FxEngine.h"

// ---------------------------------------------------------------- voice list

VOID CFxEngine::AddVoice(CFxVoiceEntry* Voice) {
    LockEngine();
    const KIRQL irql = m_VoiceListLock.Acquire();
    InsertHeadList(&m_VoiceList, &Voice->EngineLink.Entry);
    ++m_ulVoiceCount;
    m_VoiceListLock.Release(irql);
    UnlockEngine();
}

VOID CFxEngine::RemoveVoice(CFxVoiceEntry* Voice) {
    LockEngine();
    const KIRQL irql = m_VoiceListLock.Acquire();
    // A voice out of the list links to itself: a second removal does nothing.
    if (!IsListEmpty(&Voice->EngineLink.Entry)) {
        RemoveEntryList(&Voice->EngineLink.Entry);
        InitializeListHead(&Voice->EngineLink.Entry);
        --m_ulVoiceCount;
    }
    m_VoiceListLock.Release(irql);
    UnlockEngine();
}

VOID CFxEngine::ReleaseVoiceSlots() {
    for (PLIST_ENTRY e = m_VoiceList.Flink; e != &m_VoiceList; e = e->Flink) {
        reinterpret_cast<FX_VOICE_LINK*>(e)->Owner->Close();
    }
}

VOID CFxEngine::AcquireVoiceSlots() {
    // A voice that gets no slot stays in the list without one.
    for (PLIST_ENTRY e = m_VoiceList.Flink; e != &m_VoiceList; e = e->Flink) {
        AcquireSlotLocked(reinterpret_cast<FX_VOICE_LINK*>(e)->Owner, 0);
    }
}

// ---------------------------------------------------------------- slots

HRESULT CFxEngine::AcquireVoiceSlot(CFxVoiceEntry* Voice, ULONG Argument) {
    LockEngine();
    const HRESULT result = AcquireSlotLocked(Voice, Argument);
    UnlockEngine();
    return result;
}

HRESULT CFxEngine::AcquireSlotLocked(CFxVoiceEntry* Voice, ULONG Argument) {
    const BOOL is3D = Voice->Is3D();
    CFxVoiceEntry** const table = is3D ? m_pSlotTable3D : m_pSlotTable2D;
    const ULONG slots = is3D ? m_ulSlots3D : m_ulSlots2D;
    for (;;) {
        const HRESULT taken = Voice->Prepare(Argument);
        if (taken == 0) {
            return 0;
        }
        // Only a want of slots is helped by freeing one; evicting voices for
        // any other failure would stop them for nothing.
        if (taken != FXERR_RENDERER_REFUSED) {
            return taken;
        }
        if ((!is3D && (m_ulFlags & FX_FLAG_STEAL_2D) == 0) || table == NULL) {
            return FXERR_RENDERER_REFUSED;
        }
        CFxVoiceEntry* victim = NULL;
        for (ULONG i = 0; i < slots && victim == NULL; ++i) {
            if (table[i] != NULL && table[i] != Voice && table[i]->PlayState() == FX_VOICE_STOPPED) {
                victim = table[i];
            }
        }
        if (victim == NULL) {
            if (!is3D) {
                return FXERR_RENDERER_REFUSED;
            }
            const HRESULT chosen = ChooseVoiceToSteal(Voice, table, slots, &victim);
            if (chosen != 0) {
                return chosen;
            }
            DbgPrint("[CFxEngine::AcquireVoiceSlot] evicting a voice (mode %lu)\n", m_ulStealMode);
            victim->ForceStop();
        }
        victim->Close();
        if (victim->ResourcesHeld() != 0) {
            // Nothing was freed; trying again would not end.
            return FXERR_RENDERER_REFUSED;
        }
    }
}

HRESULT CFxEngine::ChooseVoiceToSteal(CFxVoiceEntry* Voice, CFxVoiceEntry** Table, ULONG Slots,
                                      CFxVoiceEntry** Victim) {
    CFxVoiceEntry* chosen = NULL;
    switch (m_ulStealMode) {
    case 0:
    case 2:
        return FXERR_RENDERER_REFUSED;
    case 1: {
        // The lightest playing voice (the later of equals, the first of
        // weight 0), unless the new voice is not an eighth heavier.
        ULONG lightest = 0;
        for (ULONG i = 0; i < Slots; ++i) {
            CFxVoiceEntry* v = Table[i];
            if (v == NULL || v == Voice || v->PlayState() != FX_VOICE_PLAYING) {
                continue;
            }
            const ULONG weight = v->PriorityLevel();
            if (chosen == NULL || weight <= lightest) {
                chosen = v;
                lightest = weight;
            }
            if (weight == 0) {
                break;
            }
        }
        if (chosen == NULL || ULONGLONG(Voice->PriorityLevel()) < ULONGLONG(lightest) + ULONGLONG(lightest / 8)) {
            return FXERR_RENDERER_REFUSED;
        }
        break;
    }
    case 3: {
        // The highest priority above or at the new voice's; among equals the
        // lightest at or below the bar.
        ULONG bar = Voice->StealRank();
        ULONG weightBar = Voice->PriorityLevel();
        for (ULONG i = 0; i < Slots; ++i) {
            CFxVoiceEntry* v = Table[i];
            if (v == NULL || v == Voice || v->PlayState() != FX_VOICE_PLAYING) {
                continue;
            }
            if (v->StealRank() > bar) {
                chosen = v;
                bar = v->StealRank();
                weightBar = v->PriorityLevel();
            } else if (v->StealRank() == bar) {
                const ULONG weight = v->PriorityLevel();
                if (weight <= weightBar) {
                    chosen = v;
                    weightBar = weight;
                }
            }
        }
        if (chosen == NULL) {
            return FXERR_RENDERER_REFUSED;
        }
        break;
    }
    default:
        return E_FAIL;
    }
    *Victim = chosen;
    return 0;
}

VOID CFxEngine::UpdateSlotUse(CFxVoiceEntry* Voice, ULONG Count, BOOL Add) {
    LockEngine();
    const BOOL is3D = Voice->Is3D();
    CFxVoiceEntry** const table = is3D ? m_pSlotTable3D : m_pSlotTable2D;
    const ULONG slots = is3D ? m_ulSlots3D : m_ulSlots2D;
    const ULONG held = Voice->ResourcesHeld();
    // A voice gives back at most what it holds.
    const ULONG change = Add || Count <= held ? Count : held;
    const ULONG now = Add ? held + change : held - change;
    if (table != NULL && held == 0 && now != 0) {
        for (ULONG i = 0; i < slots; ++i) {
            if (table[i] == NULL) {
                table[i] = Voice;
                break;
            }
        }
    } else if (table != NULL && held != 0 && now == 0) {
        for (ULONG i = 0; i < slots; ++i) {
            if (table[i] == Voice) {
                table[i] = NULL;
            }
        }
    }
    ULONG& kind = is3D ? m_ulInUse3D : m_ulInUse2D;
    if (Add) {
        m_ulInUseTotal += change;
        kind += change;
    } else {
        m_ulInUseTotal -= change;
        kind -= change;
    }
    Voice->SetResourcesHeld(now);
    UnlockEngine();
}

// ---------------------------------------------------------------- source records

BOOL CFxEngine::AddSource(ULONG Id) {
    LockEngine();
    CFxSourceRecord* record = FxCreateSourceRecord(this, Id);
    if (record == NULL) {
        UnlockEngine();
        return FALSE;
    }
    const KIRQL irql = m_SourceListLock.Acquire();
    InsertHeadList(&m_SourceList, &record->EngineLink.Entry);
    ++m_ulSourceCount;
    m_SourceListLock.Release(irql);
    record->Enable();
    m_ulCurrentSource = Id;
    for (PLIST_ENTRY e = m_VoiceList.Flink; e != &m_VoiceList; e = e->Flink) {
        reinterpret_cast<FX_VOICE_LINK*>(e)->Owner->BindListener(Id);
    }
    UnlockEngine();
    return TRUE;
}

BOOL CFxEngine::RemoveSource(ULONG Id) {
    LockEngine();
    CFxSourceRecord* record = FindSourceLocked(Id);
    if (record == NULL) {
        UnlockEngine();
        return FALSE;
    }
    const KIRQL irql = m_SourceListLock.Acquire();
    RemoveEntryList(&record->EngineLink.Entry);
    --m_ulSourceCount;
    m_SourceListLock.Release(irql);
    delete record;
    if (m_ulSourceCount == 0) {
        // Without sources the voices are placed again for the global room.
        if (m_pRoomProcessor != NULL) {
            if (m_pPrimaryNode != NULL) {
                m_pRoomProcessor->ApplyEnvironment(&m_Environment, ReverbFlags(), m_bReverbEnable);
            }
            m_pRoomProcessor->SetKind(4);
        }
        m_Listener.Commit();
        ReleaseVoiceSlots();
        AcquireVoiceSlots();
        m_Listener.Restart();
        m_bReverbReset = TRUE;
        m_ulCurrentSource = 0;
    }
    UnlockEngine();
    return TRUE;
}

CFxSourceRecord* CFxEngine::FindSource(ULONG Id) {
    LockEngine();
    CFxSourceRecord* record = FindSourceLocked(Id);
    UnlockEngine();
    return record;
}

CFxSourceRecord* CFxEngine::FindSourceLocked(ULONG Id) {
    for (PLIST_ENTRY e = m_SourceList.Flink; e != &m_SourceList; e = e->Flink) {
        CFxSourceRecord* record = reinterpret_cast<FX_SOURCE_LINK*>(e)->Owner;
        if (record->Id == Id) {
            return record;
        }
    }
    return NULL;
}

VOID CFxEngine::RefreshVoicesForSource(ULONG Id) {
    Refresh3DVoices(&Id);
}

VOID CFxEngine::Refresh3DVoices(const ULONG* Id) {
    LockEngine();
    for (PLIST_ENTRY e = m_VoiceList.Flink; e != &m_VoiceList; e = e->Flink) {
        CFxVoiceEntry* voice = reinterpret_cast<FX_VOICE_LINK*>(e)->Owner;
        if (voice->Is3D() && (Id == NULL || voice->ListenerId() == *Id)) {
            voice->Update3D(voice->ListenerId());
        }
    }
    UnlockEngine();
}

VOID CFxEngine::FreeSources() {
    while (!IsListEmpty(&m_SourceList)) {
        PLIST_ENTRY e = RemoveHeadList(&m_SourceList);
        delete reinterpret_cast<FX_SOURCE_LINK*>(e)->Owner;
    }
    m_ulSourceCount = 0;
}
