// The power, UART-control and jack-control objects against a driver in the
// test: the UART record's bounds, one monitor per enable, a refused
// registration retried, and the messages their monitors post.
#include "control/control.h"
#include "driverhost.h"
#include "fakecardhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Each test builds one control object on a shared context, and the object's property requests land
// in the fixture's Driver, which answers from plain fields and keeps what was set. A test changes
// a field such as answers107 or refuseEvents, calls the object, then checks the results together
// with the recorded requests. A registration carries an event handle, so signalling that handle
// through the host plays the hardware event, and the context's window receives the message. The
// objects start without a reference, so a QueryInterface must succeed before Release can end them.
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddOpenablePath(kPath);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        context.set = KSPROPSETID_LxAudio;
        // sizeof(kPath) already counts the closing null, and the 4 is the size field itself, so
        // cbSize covers both.
        context.record.cbSize = sizeof(kPath) + 4;
        std::strcpy(context.record.DevicePath, kPath);
        context.hwndNotify = window.hwnd;
    }

    // Dispatch looks only at the property id, not at its set. The output buffer carries the answer
    // of a get and also the data of a set, and 0 means success.
    int32_t Driver(CFakeCardHost::Ioctl& r) {
        KSPROPERTY p;
        std::memcpy(&p, r.input.data(), sizeof(p));
        std::lock_guard<std::mutex> guard(m_lock);
        bool get = p.Flags == KSPROPERTY_TYPE_GET;
        switch (p.Id) {
        case 107:
            if (!answers107 || !get) {
                return kStatusInvalidParameter;
            }
            std::memcpy(r.output.data(), &state107, 4);
            return 0;
        case 115:
            // The record is 31 bytes, one count byte and then 30 data bytes, and any other size is
            // refused for get and set alike.
            if (r.output.size() != uart.size()) {
                return kStatusInvalidParameter;
            }
            if (get) {
                r.output = uart;
            } else {
                written.push_back(r.output);
            }
            return 0;
        case 109: {
            LxDriverEventRecord event;
            if (get || refuseEvents || r.output.size() != sizeof(event)) {
                return kStatusInvalidParameter;
            }
            std::memcpy(&event, r.output.data(), sizeof(event));
            // Unregistrations arrive through this property too, so the list holds both kinds in
            // order of arrival and the tests index it by position.
            events.push_back(event);
            return 0;
        }
        case 45:
            if (!get || r.output.size() != 20) {
                return kStatusInvalidParameter;
            }
            for (ULONG i = 0; i < 5; ++i) {
                ULONG v = 10 + i;
                std::memcpy(r.output.data() + 4 * i, &v, 4);
            }
            ++jackReads;
            return 0;
        default:
            return kStatusInvalidParameter;
        }
    }

    // Returns a copy made under the lock, so a later request cannot change the list while a test
    // reads it.
    std::vector<LxDriverEventRecord> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return events;
    }

    CFakeCardHost host;
    NotifyWindow window;
    LxControlContext context;
    bool answers107 = true;
    ULONG state107 = 1;
    bool refuseEvents = false;
    std::vector<BYTE> uart = std::vector<BYTE>(31);
    std::vector<std::vector<BYTE>> written;
    std::vector<LxDriverEventRecord> events;
    int jackReads = 0;

private:
    std::mutex m_lock;
};

TEST_F(ControlTest, PowerIsOfferedOnlyWhileTheDriverAnswersTheState) {
    auto* power = new CLxPower(context);
    // Starts as a non-null value, so the null seen after the refused query must have been written
    // by QueryInterface.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(power->QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ILxPower* iface = nullptr;
    ASSERT_EQ(power->QueryInterface(IID_ILxPower, reinterpret_cast<void**>(&iface)), S_OK);
    ULONG state = 0;
    EXPECT_EQ(iface->GetPowerState(&state), S_OK);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(iface->GetPowerState(nullptr), E_FAIL);
    // The interface is already held here, so the refusal that follows shows that a later query
    // asks the driver again.
    answers107 = false;
    EXPECT_EQ(iface->QueryInterface(IID_ILxPower, &out), E_NOINTERFACE);
    EXPECT_EQ(iface->Release(), 0u);
}

TEST_F(ControlTest, UartDataNeverExceedsTheRecord) {
    auto* uartCtrl = new CLxUartCtrl(context);
    ILxUartCtrl* iface = nullptr;
    ASSERT_EQ(uartCtrl->QueryInterface(IID_ILxUartCtrl, reinterpret_cast<void**>(&iface)), S_OK);
    ASSERT_EQ(Events().size(), 1u);  // the monitor registered for (1, 5)
    EXPECT_EQ(Events()[0].dwClass * 16 + Events()[0].dwCode, 1u * 16 + 5);
    for (ULONG i = 0; i < 30; ++i) {
        uart[1 + i] = static_cast<BYTE>(0xA0 + i);
    }
    // The bytes copied are the smallest of the count byte, the length asked for and 30, so a count
    // of 255 with 64 asked yields 30.
    struct Case {
        BYTE count;
        ULONG asked;
        ULONG copied;
    } cases[] = {{10, 4, 4}, {10, 30, 10}, {255, 64, 30}, {0, 30, 0}};
    for (const Case& c : cases) {
        uart[0] = c.count;
        BYTE data[64];
        std::memset(data, 0xEE, sizeof(data));
        ULONG length = c.asked;
        EXPECT_EQ(iface->ReadUartData(data, &length), S_OK);
        EXPECT_EQ(length, c.copied) << int(c.count);
        EXPECT_EQ(data[c.copied], 0xEE) << int(c.count);  // nothing past the copied bytes
        if (c.copied != 0) {
            EXPECT_EQ(data[c.copied - 1], 0xA0 + c.copied - 1);
        }
    }
    ULONG length = 4;
    EXPECT_EQ(iface->ReadUartData(nullptr, &length), E_FAIL);
    BYTE scratch[4];
    EXPECT_EQ(iface->ReadUartData(scratch, nullptr), E_FAIL);

    std::vector<BYTE> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) {
        forty[i] = static_cast<BYTE>(i);
    }
    EXPECT_EQ(iface->WriteUartData(forty.data(), 40), S_OK);
    EXPECT_EQ(iface->WriteUartData(nullptr, 4), E_FAIL);
    // Only the 40-byte call left a record, so the null call never reached the driver.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], 30);
    EXPECT_EQ(std::vector<BYTE>(written[0].begin() + 1, written[0].end()),
              std::vector<BYTE>(forty.begin(), forty.begin() + 30));

    host.SignalEvent(Events()[0].hEvent);
    EXPECT_EQ(window.WaitFor(MSG_UART_NOTIFICATION), std::vector<WPARAM>{MSG_UART_NOTIFICATION});
    EXPECT_EQ(iface->Release(), 0u);
    // The unregistration is already recorded when Release returns, so a caller need not wait for
    // the monitor to end.
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1].dwOperation, LX_EVENT_UNREGISTER);
}

TEST_F(ControlTest, JackControlRunsOneMonitorAndRetriesARefusedRegistration) {
    auto* jack = new CLxJackCtrl(context);
    ILxJackCtrl* iface = nullptr;
    ASSERT_EQ(jack->QueryInterface(IID_ILxJackCtrl, reinterpret_cast<void**>(&iface)), S_OK);
    refuseEvents = true;
    // The call reports S_OK even though the driver refused, so its result does not tell whether a
    // monitor is running.
    EXPECT_EQ(iface->EnableJackNotify(TRUE), S_OK);
    EXPECT_TRUE(Events().empty());
    refuseEvents = false;
    EXPECT_EQ(iface->EnableJackNotify(TRUE), S_OK);
    EXPECT_EQ(iface->EnableJackNotify(TRUE), S_OK);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].dwClass * 16 + Events()[0].dwCode, 1u * 16 + 3);

    host.SignalEvent(Events()[0].hEvent);
    host.SignalEvent(Events()[0].hEvent);
    std::vector<WPARAM> got = window.WaitFor(MSG_JACK_NOTIFICATION);
    EXPECT_EQ(got, std::vector<WPARAM>{MSG_JACK_NOTIFICATION});

    LxJackChangeInfo info{};
    EXPECT_EQ(iface->GetJackChange(&info), S_OK);
    // Driver fills value i with 10 + i, so index 4 holds 14.
    EXPECT_EQ(info.values[4], 14u);
    EXPECT_EQ(iface->GetJackChange(nullptr), E_FAIL);
    EXPECT_EQ(jackReads, 1);

    EXPECT_EQ(iface->EnableJackNotify(FALSE), S_OK);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1].dwOperation, LX_EVENT_UNREGISTER);
    EXPECT_EQ(iface->EnableJackNotify(TRUE), S_OK);  // a fresh monitor
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(iface->Release(), 0u);  // stops the running monitor
    ASSERT_EQ(Events().size(), 4u);
    EXPECT_EQ(Events()[3].dwOperation, LX_EVENT_UNREGISTER);
    // The handle ties the last unregistration to the second monitor, not to the one that was
    // stopped earlier.
    EXPECT_EQ(Events()[3].hEvent, Events()[2].hEvent);
}

}  // namespace
