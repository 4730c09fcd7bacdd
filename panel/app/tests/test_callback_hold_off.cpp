// The main window's hold-off of volume callbacks: a burst stays open for
// 50 ms from its first call, also when the tick count wraps inside it.
#include "KestroAudioCenterDlg.h"

#include <gtest/gtest.h>

TEST(CallbackHoldOff, ABurstLastsFiftyMillisecondsAcrossTheWrap) {
    struct Case {
        DWORD start;
        DWORD now;
        BOOL held;
    };
    const Case cases[] = {
        {100, 100, TRUE},
        {100, 150, TRUE},
        {100, 151, FALSE},
        {0xFFFFFFF0u, 0xFFFFFFF5u, TRUE},
        {0xFFFFFFF0u, 0x00000010u, TRUE},
        {0xFFFFFFF0u, 0x00000023u, FALSE},
        {0xFFFFFFF0u, 0x7FFFFFFFu, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKestroAudioCenterDlg::IsWithinCallbackHoldOff(c.start, c.now), c.held)
            << std::hex << c.start << " -> " << c.now;
    }
}
