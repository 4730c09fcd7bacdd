// The PCI, USB and wireless device categories.
#include "device/lxcategory.h"

#include "com/server.h"
#include "device/lxdevice.h"
#include "device/lxinstance.h"

#include <cstring>
#include <new>

namespace {

constexpr DWORD kReleaseSettleMs = 200;
constexpr int kPciIdWidth = 512;
constexpr int kZephonIdWidth = 255;

// Fills rows [first, first + found) with one enumeration in `set`.
int EnumerateInto(LxDeviceRow* rows, int first, REFGUID set, int idWidth, BOOL redirect) {
    int capacity = CLxDeviceCategory::kMaxDevices - first;
    if (capacity <= 0) {
        return 0;
    }
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A details[CLxDeviceCategory::kMaxDevices] = {};
    char ids[CLxDeviceCategory::kMaxDevices][kPciIdWidth] = {};
    int found = 0;
    if (!KsEnumerateTopologyFilters(set, details, &ids[0][0], idWidth, capacity, &found, redirect)) {
        return 0;
    }
    for (int i = 0; i < found; ++i) {
        LxDeviceRow& row = rows[first + i];
        row.set = set;
        row.detail = details[i];
        // The table entries are idWidth bytes wide and each ends inside its own.
        std::memcpy(row.instanceId, ids[0] + i * idWidth, idWidth);
        row.instanceId[idWidth - 1] = '\0';
    }
    return found;
}

}  // namespace

CLxDeviceCategory* CLxDeviceCategory::Create(CLxDevice* device, REFGUID guid, LxCategoryKind kind, int indexOrId) {
    switch (kind) {
    case LxCategoryKind::Pci:
        return new (std::nothrow) CLxPCIDeviceCategory(device, guid, indexOrId);
    case LxCategoryKind::Usb:
        return new (std::nothrow) CLxUSBDeviceCategory(device, guid, indexOrId);
    case LxCategoryKind::Zephon:
        return new (std::nothrow) CLxZephonDeviceCategory(device, guid, indexOrId);
    default:
        return nullptr;
    }
}

CLxDeviceCategory::CLxDeviceCategory(CLxDevice* device, REFGUID guid, LxCategoryKind kind)
    : m_pDevice(device), m_guid(guid), m_kind(kind) {}

CLxDeviceCategory::~CLxDeviceCategory() {
    for (LxDeviceRow& row : m_rows) {
        KsFreeDetailCopy(row.detail);
        row.detail = nullptr;
    }
}

CLxPCIDeviceCategory::CLxPCIDeviceCategory(CLxDevice* device, REFGUID guid, int)
    : CLxDeviceCategory(device, guid, LxCategoryKind::Pci) {
    m_count = EnumerateInto(m_rows, 0, guid, kPciIdWidth, FALSE);
    if (IsEqualGUID(guid, KSPROPSETID_LxAudio)) {
        m_count += EnumerateInto(m_rows, m_count, KSPROPSETID_LxConverter, kPciIdWidth, TRUE);
    }
}

CLxZephonDeviceCategory::CLxZephonDeviceCategory(CLxDevice* device, REFGUID guid, int index)
    : CLxDeviceCategory(device, guid, LxCategoryKind::Zephon) {
    // Devices of index 0 are reached through the wireless connection only.
    if (index != 0) {
        m_count = EnumerateInto(m_rows, 0, guid, kZephonIdWidth, IsEqualGUID(guid, KSPROPSETID_LxConverter));
    }
}

CLxUSBDeviceCategory::CLxUSBDeviceCategory(CLxDevice* device, REFGUID guid, int)
    : CLxDeviceCategory(device, guid, LxCategoryKind::Usb) {
    // The machine as this library sees it lists no USB devices of the maker's.
}

HRESULT STDMETHODCALLTYPE CLxDeviceCategory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID16(&riid, &IID_IUnknown) || LxIsCategoryOfKind(riid, m_kind)) {
        *ppv = static_cast<ILxDeviceCategory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CLxDeviceCategory::AddRef() {
    return InterlockedIncrement(&m_cRef);
}

ULONG STDMETHODCALLTYPE CLxDeviceCategory::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0) {
        return cRef;
    }
    LxLockTree();
    if (m_pDevice != nullptr) {
        m_pDevice->ForgetCategory(this);
    }
    // Instances released later then leave this category alone.
    for (int i = 0; i < m_count; ++i) {
        if (m_rows[i].instance != nullptr) {
            m_rows[i].instance->DetachCategory();
        }
    }
    LxUnlockTree();
    BOOL settle = m_kind != LxCategoryKind::Usb;
    delete this;
    if (settle) {
        Sleep(kReleaseSettleMs);
    }
    return 0;
}

HRESULT STDMETHODCALLTYPE CLxDeviceCategory::GetInstanceCount(int* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = m_count;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceCategory::GetInstance(int index, ILxDeviceInstance** instance) {
    if (instance == nullptr) {
        return E_POINTER;
    }
    *instance = nullptr;
    if (index < 0 || index >= m_count) {
        return E_FAIL;
    }
    LxLockTree();
    HRESULT hr;
    LxDeviceRow& row = m_rows[index];
    if (row.instance != nullptr) {
        row.instance->AddRef();
        *instance = row.instance;
        hr = S_OK;
    } else {
        int kind = m_kind == LxCategoryKind::Pci ? 0 : m_kind == LxCategoryKind::Usb ? 1 : 2;
        auto* created = new (std::nothrow) CLxDeviceInstance(this, index, kind);
        if (created == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            row.instance = created;
            hr = created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(instance));
        }
    }
    LxUnlockTree();
    return hr;
}

void CLxDeviceCategory::ForgetInstance(int index) {
    if (index >= 0 && index < kMaxDevices) {
        m_rows[index].instance = nullptr;
    }
}

HRESULT STDMETHODCALLTYPE CLxDeviceCategory::Reserved5() {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceCategory::Reserved6() {
    return S_OK;
}
