// The room effect page: one acoustic environment, by one of four picture
// buttons or from the list of the others, and one of three room sizes.
// Picking the environment already active switches the room effect off.
#pragma once

#include "SkinButton.h"
#include "SkinObjects.h"

#include <gdiplus.h>

#include <memory>

class CxSkinComboBox;

class CWndEnvironment : public CBaseWnd {
public:
    enum {
        kFirstButtonId = 7000,
        kMoreButtonId = 7004,
        kMoreListId = 7005,
        kFirstSizeId = 7006,
        BUTTONS = 4,
        SIZES = 3,
        kMoreIndex = 4,
        kNoneLit = 5,
        kEnvironmentOff = 28,
    };
    // The environments of the four picture buttons.
    static const int kButtonEnvironments[BUTTONS];

    CWndEnvironment();
    ~CWndEnvironment() override;

    void ReloadSettings() override;
    void OnBeforeParamsReload() override;
    void OnAfterParamsReload() override;

    void SelectEnvironment(int nIndex, int nEnvironment);
    void SelectSize(int nSize);

    int GetActiveEnvironment() const { return m_nActiveEnv; }
    int GetEnvironmentSize() const { return m_nEnvSize; }
    // 0-3 a picture button, 4 the "more" button, 5 none.
    int GetLitIndex() const { return m_nLit; }
    CxSkinComboBox* GetMoreList() const { return m_pMoreList.get(); }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();

private:
    void LightButton(int nIndex);
    void ShowSize(int nSize);
    int FindListEnvironment(int nEnvironment) const;
    int SelectedListEnvironment() const;
    void InvalidateSize();

    int m_nActiveEnv = -1;
    int m_nEnvSize = -1;
    int m_nSavedMoreSel = -1;
    int m_nLit = kNoneLit;
    CxSkinButton m_btnEnv[BUTTONS + 1];
    std::unique_ptr<CxSkinComboBox> m_pMoreList;
    CxSkinButton m_btnSize[SIZES];
    CString m_strSizeLabels[SIZES];
    std::unique_ptr<Gdiplus::Bitmap> m_pSizePictures[SIZES];
    CRect m_rcSizePicture;

    DECLARE_MESSAGE_MAP()
};
