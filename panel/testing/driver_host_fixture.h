// A test against the real driver on the card host its ctest fixture started:
// the device library linked into the test and registered here, and the
// facade open on the card.
#pragma once

#include "DriverInstance2.h"
#include "driverhost.h"
#include "registered_library.h"

#include <gtest/gtest.h>

#include <memory>

class DriverHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseDriverHost()) << "no card host fixture";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        library = std::make_unique<RegisteredLibrary>();
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        library.reset();
        CoUninitialize();
    }

    std::unique_ptr<RegisteredLibrary> library;
    CDriverInstance2* facade = nullptr;
};
