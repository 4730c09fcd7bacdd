// The card mixer's recording source, set from the test's process: another
// program to the panel's.
#pragma once

#include "MixerSupport.h"

#include <gtest/gtest.h>

// The microphone, or else anything but the two karaoke inputs, the
// microphone and the stereo mix.
inline void SelectRecordSource(bool microphone) {
    HMIXER hmx = nullptr;
    ASSERT_TRUE(MixerOpenDevice(&hmx, nullptr, nullptr));
    CString names[CMixerSupport::kMaxLines];
    DWORD ids[CMixerSupport::kMaxLines] = {};
    DWORD types[CMixerSupport::kMaxLines] = {};
    int count = 0;
    ASSERT_TRUE(MixerGetSourceCount(hmx, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, &count));
    ASSERT_TRUE(
        MixerEnumSourceLines(hmx, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, CMixerSupport::kMaxLines, names, ids, types));
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        const bool isMicrophone = types[i] == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        const bool wanted = microphone ? isMicrophone : !isMicrophone && names[i].Find(L"Mix") < 0;
        if (wanted) {
            DWORD id = ids[i];
            EXPECT_TRUE(MixerAccessRecordMux(hmx, TRUE, &id));
            found = true;
        }
    }
    EXPECT_TRUE(found);
    MixerCloseDevice(&hmx);
}
