// The device-category GUIDs the root object answers, in the order it tests
// them, and what each selects.
#pragma once

#include <windows.h>

enum class LxCategoryKind { Pci, Usb, Zephon, ZephonConnection };

struct LxCategoryEntry {
    GUID guid;
    LxCategoryKind kind;
    int indexOrId;  // PCI and wireless: the cache index 0-3; USB: the category id
};

// The first row naming the GUID, or null.
const LxCategoryEntry* LxFindCategory(REFGUID guid);
// TRUE for a GUID of that kind (a category answers every GUID of its kind).
BOOL LxIsCategoryOfKind(REFGUID guid, LxCategoryKind kind);

// USB ids from 100 up probe with the category's own GUID.
constexpr int kUsbOwnSetFirstId = 100;
constexpr int kUsbCategoryCount = 17;

// The wireless set whose category lists no devices of its own.
// {E5E2024A-84FE-4230-85A1-A62A55B8E571}
inline constexpr GUID LXCATEGORY_Zephon0 = {
    0xE5E2024A, 0x84FE, 0x4230, {0x85, 0xA1, 0xA6, 0x2A, 0x55, 0xB8, 0xE5, 0x71}};
