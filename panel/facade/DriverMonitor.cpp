/*
 * Creates the holder of the exiting flag on first request and deletes it at process exit; a
 * request after deletion would make a new one.
 */
#include "DriverMonitor.h"

#include <cstdlib>

namespace {

CDriverMonitor* g_pDriverMonitor = nullptr;

void DestroyAtExit() {
    CDriverMonitor::DestroyInstance();
}

}  // namespace

CDriverMonitor* CDriverMonitor::GetInstance() {
    if (g_pDriverMonitor == nullptr) {
        g_pDriverMonitor = new CDriverMonitor;
        std::atexit(DestroyAtExit);
    }
    return g_pDriverMonitor;
}

void CDriverMonitor::DestroyInstance() {
    delete g_pDriverMonitor;
    g_pDriverMonitor = nullptr;
}
