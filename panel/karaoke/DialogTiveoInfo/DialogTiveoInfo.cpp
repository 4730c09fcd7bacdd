/*
 * Shows the versions of the audio parts, the logos, the program version and a web link on one
 * skinned panel. LoadInfo must run before CreateControls, because the value boxes are created with
 * the texts it leaves in m_strValues. OnPaint builds the panel in memory from the skin background
 * and DrawInfo, then has the overlapped children redraw, since the panel does not clip them. The
 * link button is created hidden and first shown at the end of OnPaint; its caption is also where a
 * click reads the address from.
 */
#include "DialogTiveoInfo.h"

#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "SkinImage.h"
#include "TiveoSkinFiles.h"
#include "VDeckFunc.h"
#include "resource.h"

#include <shellapi.h>

BEGIN_MESSAGE_MAP(CDialogTiveoInfo, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_CTLCOLOR()
ON_WM_NCHITTEST()
END_MESSAGE_MAP()

namespace {

const wchar_t kController[] = L"Pellar Audio Processing Unit";
// Read side by side with kFixedLabels: for each row exactly one of the two is set. Rows 0 to 3 are
// translated, rows 4 and 5 are fixed texts that already carry their colon.
const LPCWSTR kLabelKeys[CDialogTiveoInfo::ROWS] = {L"IDS_INFORMATION_3D_AUDIO_ENGINE",
                                                    L"IDS_INFORMATION_AUDIO_DRIVER_VERSION",
                                                    L"IDS_INFORMATION_AUDIO_CONTROLLER",
                                                    L"IDS_INFORMATION_DIRECTX_VERSION",
                                                    nullptr,
                                                    nullptr};
const LPCWSTR kFixedLabels[CDialogTiveoInfo::ROWS] = {nullptr, nullptr, nullptr, nullptr, L"KZ :", L"ASIO :"};

// The number at the start of the text, up to its next "."; the rest after it.
int NextVersionNumber(CString& rest) {
    // Consumes one part per call: "6.10.2" returns 6 and leaves "10.2"; the last part leaves an
    // empty text. An empty text yields 0.
    const int dot = rest.Find(L'.');
    const CString number = dot < 0 ? rest : rest.Left(dot);
    rest = dot < 0 ? CString() : rest.Mid(dot + 1);
    return _wtoi(number);
}

BOOL IsWindows7() {
    // Windows 7 reports itself as version 6.1, so both numbers have to match.
    const OSVERSIONINFOW info = QueryWindowsVersion();
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion == 6 && info.dwMinorVersion == 1;
}

}  // namespace

CDialogTiveoInfo::CDialogTiveoInfo(CWnd* pParent) : CSkinDialog(IDD_TIVEO_DIALOG, pParent) {
    m_nSkinWidth = 622;
    m_nSkinHeight = 521;
    m_strValues[ROW_HOOK_SERVICE] = L"N/A";
    m_strValues[ROW_ASIO] = L"N/A";
}

CDialogTiveoInfo::~CDialogTiveoInfo() = default;

// Compares part by part as numbers, not as text, so 1.10 is newer than 1.9. A missing part counts
// as 0: "1.2" and "1.2.0" tie, and a tie returns the second.
CString CDialogTiveoInfo::NewerVersion(const CString& first, const CString& second) {
    CString a = first, b = second;
    while (!a.IsEmpty() || !b.IsEmpty()) {
        const int x = NextVersionNumber(a);
        const int y = NextVersionNumber(b);
        if (x != y)
            return x > y ? first : second;
    }
    return second;
}

CString CDialogTiveoInfo::WebsiteShownText(const CString& value) {
    // Skips the 7 characters of the prefix and whatever stands before it. An https address does
    // not contain this prefix, so it stays whole and WebsiteOpenAddress can recognise it.
    const int at = value.Find(L"http://");
    return at < 0 ? value : value.Mid(at + 7);
}

CString CDialogTiveoInfo::WebsiteOpenAddress(const CString& shown) {
    // An https address is opened as given; every other text is a host and
    // path under http, so no other scheme can be reached through the setting.
    if (shown.Left(8).CompareNoCase(L"https://") == 0)
        return shown;
    CString address;
    address.Format(L"http://%s", static_cast<LPCWSTR>(shown));
    return address;
}

CString CDialogTiveoInfo::GetWebsiteText() const {
    CString text;
    // Before the button exists the result is an empty text.
    if (m_btnWebsite.GetSafeHwnd())
        m_btnWebsite.GetWindowText(text);
    return text;
}

// ---------------------------------------------------------------- set-up

BOOL CDialogTiveoInfo::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    if (m_bInOpenDialogList)
        SkinContextOf(this).PushOpenDialog(this);
    // The frame and the value boxes are see-through: the labels and the page
    // under them are the panel's own painting.
    ModifyStyle(WS_CLIPCHILDREN, 0);
    const CString skin = SkinContextOf(this).m_strSkinPath;
    LoadSkin(SkinContextOf(this).ResolveSkinFile(skin + tiveoskinfiles::kInfoPanel), CString());
    m_brushButton.CreateSolidBrush(RGB(195, 196, 227));
    CreateTiveoDialogFont(SkinContextOf(this), m_fontDialog);

    CRect client;
    GetClientRect(&client);
    // From here on the width is that of the real client area, not the constructor's figure.
    m_nSkinWidth = client.Width();
    CreateTiveoCloseButton(m_btnClose, this, IDOK);

    for (int i = 0; i < ROWS; ++i)
        m_strLabels[i] = kLabelKeys[i] != nullptr ? SkinContextOf(this).GetStringByKey(kLabelKeys[i]) + L" :"
                                                  : CString(kFixedLabels[i]);
    LoadInfo();
    CreateControls();
    return TRUE;
}

CString CDialogTiveoInfo::SystemLibraryPath(LPCWSTR folder, LPCWSTR name) const {
    wchar_t windows[MAX_PATH] = L"";
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    CString path;
    // On 64-bit Windows the 32-bit libraries live in syswow64, so the folder argument counts only
    // on a 32-bit system: "system" becomes "syswow64" under WOW64.
    path.Format(L"%s\\%s\\%s", windows, IsRunningUnderWow64() ? L"syswow64" : folder, name);
    return path;
}

CString CDialogTiveoInfo::ReadHookServiceVersion() const {
    CString first, second;
    // Both libraries must yield a version; if either is absent or has none, the row reads N/A and
    // nothing is compared.
    if (!GetFileVersionString(SystemLibraryPath(L"system", L"TapSvc.dll"), first) ||
        !GetFileVersionString(SystemLibraryPath(L"system", L"TapSvc2.dll"), second) || first.IsEmpty() ||
        second.IsEmpty())
        return L"N/A";
    return NewerVersion(first, second);
}

CString CDialogTiveoInfo::ReadDirectXVersion() const {
    // Windows 7 gets a fixed answer; on other systems the driver instance is asked.
    if (IsOSVistaOrLater() && IsWindows7())
        return L"DirectX 11";
    CString text;
    CDriverInstance2::GetInstance()->GetDirectXVersion(&text);
    return text;
}

void CDialogTiveoInfo::LoadInfo() {
    for (const LPCWSTR name : tiveoskinfiles::kInfoLogos) {
        Gdiplus::Bitmap* pImage = LoadImageFile(SkinContextOf(this).SkinFilePath(name));
        if (pImage == nullptr)
            LXLOG(L"[CDialogTiveoInfo::LoadInfo] no logo %s", name);
        // A logo that failed to load is still added, as a null image, and DrawInfo passes over it.
        m_logos.emplace_back(pImage);
    }
    m_strValues[ROW_CONTROLLER] = kController;
    m_strValues[ROW_HOOK_SERVICE] = ReadHookServiceVersion();
    CString asio;
    // Without a readable version the "N/A" from the constructor stays.
    if (GetFileVersionString(SystemLibraryPath(L"system32", L"lxasiop.dll"), asio) && !asio.IsEmpty())
        m_strValues[ROW_ASIO] = asio;
    m_strValues[ROW_DIRECTX] = ReadDirectXVersion();
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    if (ReadVerFromInf())
        pDriver->GetDriverKeyName(&m_strValues[ROW_DRIVER_VERSION]);
    else
        pDriver->GetDriverVersion(&m_strValues[ROW_DRIVER_VERSION]);
    pDriver->Get3DCapability(&m_strValues[ROW_3D_ENGINE]);
}

void CDialogTiveoInfo::CreateControls() {
    m_pFrame = std::make_unique<CStatic>();
    m_pFrame->Create(L"", WS_CHILD | WS_VISIBLE | SS_WHITEFRAME, CRect(140, 80, 560, 340), this, kFrameId);
    for (int i = 0; i < ROWS; ++i) {
        m_pValueStatics[i] = std::make_unique<CStatic>();
        // Rows are 40 pixels apart, the same step DrawInfo uses for the labels: row 2 has its box
        // at 177 to 200 and its label at 180 to 200. Change both together.
        m_pValueStatics[i]->Create(m_strValues[i], WS_CHILD | WS_VISIBLE | SS_CENTER,
                                   CRect(290, 97 + 40 * i, 530, 120 + 40 * i), this, kFirstValueId + i);
        m_pValueStatics[i]->ModifyStyleEx(0, WS_EX_CLIENTEDGE, SWP_FRAMECHANGED);
        m_pValueStatics[i]->SetFont(&m_fontDialog);
    }

    wchar_t value[512] = L"";
    ::GetPrivateProfileStringW(L"WEB", L"Website", L"", value, 512, SkinContextOf(this).m_strIniPath);
    // The default is an empty text, so a missing entry and an empty one both fall back to the
    // built-in address.
    const CString address = value[0] != L'\0' ? WebsiteShownText(value) : CString(kMakerWebAddress);
    // Shown after the panel's first paint: the button keeps the pixels under
    // it from its first erase.
    m_btnWebsite.Create(address, WS_CHILD | BS_OWNERDRAW, CRect(310, 450, 570, 470), this, kWebsiteId);
    m_btnWebsite.m_crText = RGB(34, 34, 255);
    // The button draws in its own point font: 100 gives 9600 / DPI tenths.
    m_btnWebsite.m_nFontSize = 100;
    m_btnWebsite.SetHandCursor(TRUE);
}

// ---------------------------------------------------------------- messages

LRESULT CDialogTiveoInfo::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Comparing the whole wParam also requires a zero high word, which is BN_CLICKED; other
    // notifications of the button go on to the base class.
    if (message == WM_COMMAND && wParam == kWebsiteId) {
        const CString address = WebsiteOpenAddress(GetWebsiteText());
        ::ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, SW_SHOWDEFAULT);
        return 0;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

LRESULT CDialogTiveoInfo::OnNcHitTest(CPoint) {
    // Default gives the system's own answer first. Turning the client area into caption lets the
    // user drag the panel by any free spot, while borders keep their meaning.
    const LRESULT hit = Default();
    return hit == HTCLIENT ? HTCAPTION : hit;
}

HBRUSH CDialogTiveoInfo::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (nCtlColor == CTLCOLOR_STATIC) {
        pDC->SetBkMode(TRANSPARENT);
        // A null brush leaves the pixels under the text as they are, so the skin shows through. It
        // is a stock object and must not be deleted.
        return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
    }
    if (nCtlColor == CTLCOLOR_BTN)
        return static_cast<HBRUSH>(m_brushButton.GetSafeHandle());
    return CSkinDialog::OnCtlColor(pDC, pWnd, nCtlColor);
}

CString CDialogTiveoInfo::ProgramVersion() const {
    CString version;
    // The module's version resource comes first; a missing or empty one leads to the Version entry
    // read below, and the result is empty if that fails too.
    if (GetFileVersionString(theApp.m_strModulePath, version) && !version.IsEmpty())
        return version;
    wchar_t text[128] = L"";
    ::GetPrivateProfileStringW(L"Exe", L"Version", L"", text, 128,
                               SkinContextOf(this).m_strAppPath + L"KestroAudioCenter.dll");
    version.Format(L"%s", text);
    return version;
}

void CDialogTiveoInfo::DrawInfo(CDC* pDC) {
    pDC->SetBkMode(TRANSPARENT);
    CFont* pOldFont = pDC->SelectObject(&m_fontDialog);
    pDC->SetTextColor(RGB(0, 0, 0));

    {
        // The inner block ends the GDI+ object before plain GDI drawing goes on with the same
        // device context.
        Gdiplus::Graphics g(pDC->GetSafeHdc());
        int y = 55;
        for (const CLogo& logo : m_logos) {
            Gdiplus::Bitmap* pImage = logo.m_pImage.get();
            if (!logo.m_bVisible || pImage == nullptr)
                continue;
            const int w = static_cast<int>(pImage->GetWidth());
            const int h = static_cast<int>(pImage->GetHeight());
            // Centres a logo in a column 108 wide that starts at 6: a width of 60 gives 6 + 24 =
            // 30. Wider ones start at 6. Logos stack without gaps, and a skipped one takes no
            // room.
            const int x = w >= 108 ? 6 : 6 + (108 - w) / 2;
            g.DrawImage(pImage, x, y, w, h);
            y += h;
        }
    }

    for (int i = 0; i < ROWS; ++i)
        DrawTextWrapIfTooWide(pDC, m_strLabels[i], CRect(150, 100 + 40 * i, 280, 120 + 40 * i), DT_RIGHT | DT_VCENTER,
                              5);

    CString product;
    product.Format(L"KESTRO %s (%s)", static_cast<LPCWSTR>(GetAppWindowTitle()),
                   static_cast<LPCWSTR>(ProgramVersion()));
    CRect rcProduct(240, 390, 500, 410);
    pDC->DrawText(product, &rcProduct, DT_VCENTER | DT_SINGLELINE);
    CRect rcUrl(250, 453, 300, 473);
    pDC->DrawText(L"URL:", &rcUrl, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);

    CFont title;
    // Multiplying first keeps the fraction in integer arithmetic: 12 gives 20, whereas 5 / 3 alone
    // would be 1.
    SkinContextOf(this).CreateSkinFont(title, SkinContextOf(this).m_nFontSize * 5 / 3);
    pDC->SelectObject(&title);
    pDC->SetTextColor(RGB(255, 255, 255));
    CRect rcTitle(15, 3, 265, 53);
    pDC->DrawText(SkinContextOf(this).GetStringByKey(L"IDS_INFORMATION_TITLE"), &rcTitle, DT_VCENTER | DT_SINGLELINE);
    // The title font is local, so it has to leave the device context before it is destroyed here.
    pDC->SelectObject(pOldFont);
}

void CDialogTiveoInfo::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CDC mem;
    mem.CreateCompatibleDC(&dc);
    CBitmap bitmap;
    // Made from the window's context, because a new memory context holds a monochrome bitmap and
    // would give a monochrome copy.
    bitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
    CBitmap* pOld = mem.SelectObject(&bitmap);
    mem.BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    DrawInfo(&mem);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &mem, 0, 0, SRCCOPY);
    // The bitmap is destroyed before the context that holds it, so it is deselected first.
    mem.SelectObject(pOld);
    // The panel paints under its see-through children, so a paint of the
    // panel alone covers their texts: each child it painted over draws again.
    for (CWnd* pChild = GetWindow(GW_CHILD); pChild != nullptr; pChild = pChild->GetWindow(GW_HWNDNEXT)) {
        CRect rcChild;
        pChild->GetWindowRect(&rcChild);
        ScreenToClient(&rcChild);
        CRect covered;
        // Children outside the painted area are left alone; RDW_FRAME includes the sunken edge of
        // the value boxes.
        if (covered.IntersectRect(&rcChild, &dc.m_ps.rcPaint))
            pChild->RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME);
    }
    if (m_btnWebsite.GetSafeHwnd() && !m_btnWebsite.IsWindowVisible())
        m_btnWebsite.ShowWindow(SW_SHOWNA);
}

void CDialogTiveoInfo::OnDestroy() {
    CSkinDialog::OnDestroy();
    if (m_bInOpenDialogList)
        SkinContextOf(this).PopOpenDialog(this);
    m_logos.clear();
    // The value boxes use m_fontDialog, so they are destroyed before the font is deleted below.
    for (std::unique_ptr<CStatic>& pStatic : m_pValueStatics) {
        if (pStatic != nullptr) {
            pStatic->DestroyWindow();
            pStatic.reset();
        }
    }
    if (m_pFrame != nullptr) {
        m_pFrame->DestroyWindow();
        m_pFrame.reset();
    }
    m_fontDialog.DeleteObject();
}
