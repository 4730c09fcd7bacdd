// The one skin context the controls read.
#include "SkinContext.h"

namespace {

CSkinContext* g_pSkinContext = nullptr;

}  // namespace

CSkinContext::CSkinContext() {
    g_pSkinContext = this;
}

CSkinContext::~CSkinContext() {
    if (g_pSkinContext == this) {
        g_pSkinContext = nullptr;
    }
}

CString CSkinContext::GetStringByKey(const CString&) const {
    return CString();
}

void CSkinContext::PushOpenDialog(CDialog*) {}

void CSkinContext::PopOpenDialog(CDialog*) {}

CSkinContext& SkinContext() {
    if (g_pSkinContext != nullptr) {
        return *g_pSkinContext;
    }
    static CSkinContext defaults;
    return defaults;
}
