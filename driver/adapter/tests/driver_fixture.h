// A card on the simulated machine and the driver loaded for it through the
// I/O manager: DriverEntry, AddDevice, then start with the card's resources.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "card/card.h"
#include "devicecontext.h"
#include "driverentry.h"
#include "hal7319.h"
#include "regaccess.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"

class DriverTest : public ::testing::Test {
protected:
    static constexpr ULONG_PTR kPortBase = 0xE000;
    static constexpr ULONG kVector = 17;

    void TearDown() override {
        if (pdo != nullptr) {
            EXPECT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
            pdo = nullptr;
        }
        if (driver != nullptr) {
            wdk::iomgr::UnloadDriver(driver);
            driver = nullptr;
        }
        wdk::iomgr::Reset();
        if (card) {
            card->Detach();
        }
    }

    // Loads the driver and adds the card's device; settings may be written
    // between this and Start.
    void AddCard(const card::CardConfig& config = {}, const std::u16string* hardwareId = nullptr) {
        card = std::make_unique<card::Card>(config);
        card->Attach(kPortBase, kVector);
        ASSERT_EQ(wdk::iomgr::LoadDriver(DriverEntry, u"TiveoX", &driver), STATUS_SUCCESS);
        wdk::iomgr::PhysicalDeviceDescription description;
        if (hardwareId != nullptr) {
            description.hardwareIds.push_back(*hardwareId);
        } else {
            std::string id = card->HardwareId();
            description.hardwareIds.push_back(std::u16string(id.begin(), id.end()));
        }
        ASSERT_EQ(wdk::iomgr::AddDevice(driver, description, &pdo), STATUS_SUCCESS);
        fdo = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(fdo);
    }

    NTSTATUS Start() {
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw = {
            wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
            wdk::iomgr::InterruptResource(kVector, kVector)};
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated = {
            wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
            wdk::iomgr::InterruptResource(kVector, wdk::iomgr::DeviceIrqlForVector(kVector))};
        return wdk::iomgr::StartDevice(pdo, raw, translated);
    }

    void StartCard(const card::CardConfig& config = {}) {
        AddCard(config);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_NE(Adapter(), nullptr);
    }

    PDeviceContext Context() { return GetDeviceContext(fdo); }
    CHAL7319* Adapter() { return static_cast<CHAL7319*>(Context()->AdapterCommon); }

    void WriteSetting(PCWSTR name, ULONG value) {
        ASSERT_EQ(RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, &value, sizeof(value), name), STATUS_SUCCESS);
    }

    std::unique_ptr<card::Card> card;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};
