/*
 * Keeps a single unowned pointer to the program, NULL until Set is called.
 */
#include "AppProgram.h"

namespace {
CAppProgram* g_pProgram = nullptr;
}

void CAppProgram::Set(CAppProgram* pProgram) {
    g_pProgram = pProgram;
}

CAppProgram* CAppProgram::Get() {
    return g_pProgram;
}
