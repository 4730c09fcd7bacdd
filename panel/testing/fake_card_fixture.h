// The facade over the device library linked into a test: the library's class
// registered with COM in the test's apartment, and a card host in the test
// that lists the card's analog topology filter and hands every device-control
// request to the test's driver.
#pragma once

#include "fakecardhost.h"

#include "DriverInstance2.h"
#include "registered_library.h"

#include "transport/kstransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

class FakeCardFixture : public ::testing::Test {
protected:
    static constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        library = std::make_unique<RegisteredLibrary>();
        host.AddInterface(KSCATEGORY_TOPOLOGY,
                          "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#"
                          "{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology",
                          "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1&0");
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        library.reset();
        CoUninitialize();
    }

    // Answers one request on the host's connection thread.
    virtual int32_t Driver(CFakeCardHost::Ioctl& r) = 0;

    // The property of a private-set request; FALSE for anything else.
    static bool PropertyOf(const CFakeCardHost::Ioctl& r, KSPROPERTY* p) {
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(*p)) {
            return false;
        }
        std::memcpy(p, r.input.data(), sizeof(*p));
        return true;
    }
    // The card's identification, which the library reads first; true when
    // r asked for it.
    static bool AnswerIdentification(const KSPROPERTY& p, CFakeCardHost::Ioctl& r) {
        if (p.Id != 1 || p.Flags != KSPROPERTY_TYPE_GET || r.output.size() != 12) {
            return false;
        }
        const BYTE info[12] = {0x00, 0x1B, 0x19, 0x73, 0, 0, 0, 0, 0x97, 0x1C, 0, 0};
        r.output.assign(info, info + 12);
        return true;
    }

    CFakeCardHost host;
    std::unique_ptr<RegisteredLibrary> library;
};
