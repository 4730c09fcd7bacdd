// What instance 0 answers of the card the card host runs: the analog
// topology filter's path and the card's ids and names, as the library finds
// them and as it is installed alike.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "LxDevice.h"

inline void ExpectTheHostsCard(ILxDeviceInstance* instance, LxDevicePathRecord* record) {
    ASSERT_EQ(instance->GetDeviceInterfaceDetail(record), S_OK);
    const std::string path = record->DevicePath;
    EXPECT_EQ(path.substr(path.size() - 12), "\\aa_topology") << path;
    char text[1024] = "";
    EXPECT_EQ(instance->GetHardwareId(text), S_OK);
    EXPECT_EQ(std::string(text).rfind("PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\", 0), 0u) << text;
    EXPECT_EQ(instance->GetChipName(text), S_OK);
    EXPECT_STREQ(text, "LXI7319");
    EXPECT_EQ(instance->GetControllerName(text), S_OK);
    EXPECT_STREQ(text, "Quorvel Audio Controller");
    EXPECT_EQ(instance->GetDriverFileName(text), S_OK);
    EXPECT_STREQ(text, "TiveoX.SYS");
}
