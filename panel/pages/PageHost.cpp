/*
 * Holds a single registered host pointer; redraw requests do nothing while it is null.
 */
#include "PageHost.h"

namespace {
CPageHost* g_pHost = nullptr;
}

void CPageHost::Set(CPageHost* pHost) {
    g_pHost = pHost;
}

CPageHost* CPageHost::Get() {
    return g_pHost;
}

void RedrawHostStatusPanel() {
    if (g_pHost != nullptr)
        g_pHost->RedrawStatusPanel();
}
