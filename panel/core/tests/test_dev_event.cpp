// The device-event broadcaster: order, sender skipping, changes of the
// listener list during a broadcast.
#include "DevEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;

class CRecorder : public CDevEventNotify {
public:
    explicit CRecorder(const char* name) : m_name(name) {}
    void Record(const std::string& what) { g_calls.push_back(m_name + ":" + what); }
    void OnDeviceStateChanged() override { Record("state"); }
    void OnDriverNotify() override {
        Record("driver");
        if (m_onDriver)
            m_onDriver();
    }
    int OnCallbackNotify(int code, int p1, int p2, int p3, int p4) override {
        Record("callback " + std::to_string(code) + " " + std::to_string(p1 + p2 + p3 + p4));
        return m_result;
    }
    void OnOutputModeChanged(int mode) override { Record("output " + std::to_string(mode)); }
    void OnDspFunctionChanged() override { Record("dsp"); }
    void OnMixerChanged() override { Record("mixer"); }
    void OnHookSwitchChanged(BOOL on) override { Record("hook " + std::to_string(on)); }
    void OnSettingChanged(int item, CString text) override {
        Record("setting " + std::to_string(item) + " " + text.ToAnsi());
        text = L"changed by the listener";
    }
    void OnStatusItemChanged(int item, CString text) override {
        Record("status " + std::to_string(item) + " " + text.ToAnsi());
    }
    void OnAppModeChanged(int mode) override { Record("mode " + std::to_string(mode)); }
    void OnQueryEndSession() override { Record("endsession"); }
    void OnBeforeParamsReload() override { Record("before"); }
    void OnAfterParamsReload() override { Record("after"); }
    void OnConverterStateChanged() override { Record("converter"); }

    std::string m_name;
    int m_result = 0;
    std::function<void()> m_onDriver;
};

class DevEvents : public testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    CDevEventInstance* Events() { return CDevEventInstance::GetInstance(); }
};

TEST_F(DevEvents, EveryFireReachesEveryListenerInOrder) {
    Events()->FireDeviceStateChanged();  // nobody listens: nothing happens
    EXPECT_TRUE(g_calls.empty());
    CRecorder a("a"), b("b");
    a.m_result = 7;
    b.m_result = 9;
    CDevEventInstance* ev = Events();
    ev->FireDeviceStateChanged();
    ev->FireDriverNotify();
    EXPECT_EQ(ev->FireCallbackNotify(0x1001, 1, 2, 3, 4), 9);  // the last listener's answer
    ev->FireOutputModeChanged(256);
    ev->FireDspFunctionChanged();
    ev->FireMixerChanged();
    ev->FireHookSwitchChanged(TRUE);
    ev->FireSettingChanged(nullptr, -1, L"");
    ev->FireStatusItemChanged(nullptr, 11, L"Rock");
    ev->FireAppModeChanged(nullptr, 0);
    ev->FireQueryEndSession();
    ev->FireBeforeParamsReload();
    ev->FireAfterParamsReload();
    ev->FireConverterStateChanged();
    const std::vector<std::string> expected = {
        "a:state",
        "b:state",
        "a:driver",
        "b:driver",
        "a:callback 4097 10",
        "b:callback 4097 10",
        "a:output 256",
        "b:output 256",
        "a:dsp",
        "b:dsp",
        "a:mixer",
        "b:mixer",
        "a:hook 1",
        "b:hook 1",
        "a:setting -1 ",
        "b:setting -1 ",
        "a:status 11 Rock",
        "b:status 11 Rock",
        "a:mode 0",
        "b:mode 0",
        "a:endsession",
        "b:endsession",
        "a:before",
        "b:before",
        "a:after",
        "b:after",
        "a:converter",
        "b:converter",
    };
    EXPECT_EQ(g_calls, expected);
}

TEST_F(DevEvents, SenderIsPassedOverAndEachListenerGetsItsOwnText) {
    CRecorder main("main"), page("page"), panel("panel");
    CString text = L"Jazz";
    Events()->FireSettingChanged(&main, 11, text);
    Events()->FireStatusItemChanged(&page, 11, text);
    Events()->FireAppModeChanged(&panel, 0);
    const std::vector<std::string> expected = {"page:setting 11 Jazz", "panel:setting 11 Jazz", "main:status 11 Jazz",
                                               "panel:status 11 Jazz", "main:mode 0",           "page:mode 0"};
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(text, L"Jazz");
}

TEST_F(DevEvents, ListenerRegisteredTwiceIsCalledTwiceAndLeavesOnce) {
    INT_PTR before = Events()->GetListenerCount();
    {
        CRecorder twice("t");
        Events()->AddListener(&twice);
        Events()->FireMixerChanged();
        EXPECT_EQ(g_calls, (std::vector<std::string>{"t:mixer", "t:mixer"}));
        EXPECT_EQ(Events()->GetListenerCount(), before + 2);
    }
    // The destructor removed one entry; the other stays as a stale pointer,
    // which the caller that registered it twice must remove.
    EXPECT_EQ(Events()->GetListenerCount(), before + 1);
    EXPECT_TRUE(Events()->RemoveListener(nullptr));
    CDevEventInstance::DestroyInstance();
    EXPECT_EQ(Events()->GetListenerCount(), 0);
}

TEST_F(DevEvents, ChangesDuringABroadcast) {
    CRecorder a("a"), b("b"), c("c");
    std::unique_ptr<CRecorder> late;
    // A handler that creates a listener: the new one hears the same broadcast.
    a.m_onDriver = [&] {
        if (!late)
            late = std::make_unique<CRecorder>("late");
    };
    Events()->FireDriverNotify();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:driver", "b:driver", "c:driver", "late:driver"}));
    // A handler that removes its own listener: the next one is passed over.
    g_calls.clear();
    b.m_onDriver = [&] { Events()->RemoveListener(&b); };
    Events()->FireDriverNotify();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:driver", "b:driver", "late:driver"}));
    Events()->AddListener(&b);  // so that its destructor finds it
}

TEST_F(DevEvents, DestroyingTwiceIsHarmless) {
    CDevEventInstance::DestroyInstance();
    CDevEventInstance::DestroyInstance();
    CDevEventInstance* fresh = Events();
    EXPECT_EQ(fresh->GetListenerCount(), 0);
    EXPECT_TRUE(fresh->RemoveListener(nullptr));
}

}  // namespace
