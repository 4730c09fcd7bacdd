// The karaoke page's places, as a person sees them: each control's window
// rectangle in page pixels and whether it is shown, full and compact.
#pragma once

#include "KaraokeWnd.h"

#include <afxwin.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

// "left,top,right,bottom", which a failed comparison prints.
inline std::string RectText(const RECT& rc) {
    char text[64];
    snprintf(text, sizeof text, "%ld,%ld,%ld,%ld", rc.left, rc.top, rc.right, rc.bottom);
    return text;
}

inline std::string KaraokeControlRect(CWnd* pPage, UINT id) {
    CRect rc;
    pPage->GetDlgItem(id)->GetWindowRect(&rc);
    pPage->ScreenToClient(&rc);
    return RectText(rc);
}

// The compact layout hides the microphone effect's row and moves the key
// shift and vocal-cancel rows 60 px up; the echo row has places of its own.
inline void ExpectKaraokeLayout(CWnd* pPage, bool compact) {
    const int a = compact ? -10 : 50;
    const int k = compact ? 55 : 115;
    const struct {
        UINT id;
        CRect rc;
        bool shown;
    } rows[] = {
        {CKaraokeWnd::kKaraokeId, CRect(10, 10, 49, 30), true},
        {CKaraokeWnd::kResetId, CRect(59, 10, 98, 30), true},
        {CKaraokeWnd::kMicEffectId, CRect(10, 45, 32, 67), !compact},
        {CKaraokeWnd::kEchoModeId, CRect(34, 45, 56, 67), !compact},
        {CKaraokeWnd::kMagicModeId, CRect(34, 80, 56, 102), !compact},
        {CKaraokeWnd::kFirstMagicId, CRect(152, 80, 202, 104), !compact},
        {CKaraokeWnd::kFirstMagicId + 4, CRect(372, 80, 422, 104), !compact},
        {CKaraokeWnd::kMicGainSliderId, CRect(196, a, 321, a + 25), !compact},
        {CKaraokeWnd::kKeyShiftSliderId, CRect(196, a + 70, 321, a + 95), true},
        {CKaraokeWnd::kVocalSliderId, CRect(196, a + 100, 321, a + 125), true},
        {CKaraokeWnd::kKeyShiftEditId, CRect(385, a + 68, 420, a + 88), true},
        {CKaraokeWnd::kVocalEditId, CRect(385, a + 98, 420, a + 118), true},
        {CKaraokeWnd::kKeyShiftId, CRect(10, k, 32, k + 22), true},
        {CKaraokeWnd::kVocalCancelId, CRect(10, k + 30, 32, k + 52), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_NE(pPage->GetDlgItem(r.id), nullptr);
        EXPECT_EQ(KaraokeControlRect(pPage, r.id), RectText(r.rc));
        EXPECT_EQ(pPage->GetDlgItem(r.id)->IsWindowVisible() != FALSE, r.shown);
    }
    if (compact) {
        for (const auto& r : {std::pair<UINT, CRect>{CKaraokeWnd::kMicEchoId, CRect(10, 120, 28, 138)},
                              std::pair<UINT, CRect>{CKaraokeWnd::kMicEchoSliderId, CRect(196, 124, 321, 149)}}) {
            SCOPED_TRACE(r.first);
            ASSERT_NE(pPage->GetDlgItem(r.first), nullptr);
            EXPECT_EQ(KaraokeControlRect(pPage, r.first), RectText(r.second));
            EXPECT_TRUE(pPage->GetDlgItem(r.first)->IsWindowVisible());
        }
    } else {
        EXPECT_EQ(pPage->GetDlgItem(CKaraokeWnd::kMicEchoId), nullptr);
        EXPECT_EQ(pPage->GetDlgItem(CKaraokeWnd::kMicEchoSliderId), nullptr);
    }
}
