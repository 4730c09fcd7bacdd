// Tests of the COM server: class factory, module lifetime, registration and strings.
#include "com/classfactory.h"
#include "com/comreg.h"
#include "com/sdkstring.h"
#include "com/server.h"

#include "LxDevice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();

namespace {

constexpr IID kOtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

IClassFactory* GetFactory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_LxDevice, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
}

TEST(ComServerTest, OnlyTheDeviceClassHasAFactory) {
    void* p = &p;
    EXPECT_EQ(DllGetClassObject(kOtherIid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    EXPECT_EQ(DllGetClassObject(CLSID_LxDevice, kOtherIid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // the refused factory is gone again
}

TEST(ComServerTest, TheModuleStaysWhileFactoriesLocksOrObjectsLive) {
    IClassFactory* factory = GetFactory();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    ILxDevice* device = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ILxDevice, reinterpret_cast<void**>(&device)), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(LxModuleLockCount(), 2);  // the server lock and the live device

    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    IClassFactory* again = GetFactory();
    EXPECT_EQ(again->LockServer(FALSE), S_OK);
    again->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ComServerTest, CreateInstanceRefusesAggregationAndUnknownInterfaces) {
    IClassFactory* factory = GetFactory();
    void* p = &p;
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_ILxDevice, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    p = &p;
    EXPECT_EQ(factory->CreateInstance(nullptr, kOtherIid, &p), E_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->QueryInterface(kOtherIid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    factory->Release();
    EXPECT_EQ(LxModuleLockCount(), 0);  // nothing was left behind
}

TEST(ComServerTest, IdentifiersCompareByteForByte) {
    IID a = CLSID_LxDevice;
    EXPECT_TRUE(IsEqualIID16(&a, &CLSID_LxDevice));
    a.Data4[7] ^= 1;
    EXPECT_FALSE(IsEqualIID16(&a, &CLSID_LxDevice));
}

// Registration goes to a key of this test instead of the prefix's classes.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_key = "Software\\TiveoX\\RegistrationTest\\" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_hRoot,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, m_hRoot), ERROR_SUCCESS);
    }

    void TearDown() override {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        RegCloseKey(m_hRoot);
        RegDeleteTreeA(HKEY_CURRENT_USER, m_key.c_str());
    }

    // Every key below the root as "path=default value", values other than
    // the default marked by name.
    std::set<std::string> Entries(HKEY hKey, const std::string& prefix) {
        std::set<std::string> entries;
        char name[256];
        for (DWORD i = 0;; ++i) {
            DWORD cch = sizeof(name);
            if (RegEnumKeyExA(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            HKEY hChild = nullptr;
            RegOpenKeyExA(hKey, name, 0, KEY_READ, &hChild);
            std::string path = prefix + name;
            char value[512] = "";
            DWORD cb = sizeof(value);
            DWORD type = 0;
            RegQueryValueExA(hChild, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
            entries.insert(path + "=" + value);
            for (DWORD v = 0;; ++v) {
                char valueName[256];
                DWORD cchValue = sizeof(valueName);
                if (RegEnumValueA(hChild, v, valueName, &cchValue, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS) {
                    break;
                }
                if (valueName[0] != '\0') {
                    entries.insert(path + ":" + valueName);
                }
            }
            auto below = Entries(hChild, path + "\\");
            entries.insert(below.begin(), below.end());
            RegCloseKey(hChild);
        }
        return entries;
    }

    std::string m_key;
    HKEY m_hRoot = nullptr;
};

TEST_F(RegistrationTest, RegisteringTwiceLeavesTheSameNineEntries) {
    char module[512];
    GetModuleFileNameA(nullptr, module, sizeof(module));
    const std::string clsid = "{2B1DD4E5-2C54-4A10-857B-8D816BA12B52}";
    const std::set<std::string> expected = {
        "CLSID=",
        "CLSID\\" + clsid + "=QuorvelSDK",
        "CLSID\\" + clsid + "\\InprocServer32=" + module,
        "CLSID\\" + clsid + "\\ProgID=QuorvelSDK.Interface.1",
        "CLSID\\" + clsid + "\\VersionIndependentProgID=QuorvelSDK.Interface",
        "QuorvelSDK.Interface=QuorvelSDK",
        "QuorvelSDK.Interface\\CLSID=" + clsid,
        "QuorvelSDK.Interface\\CurVer=QuorvelSDK.Interface.1",
        "QuorvelSDK.Interface.1=QuorvelSDK",
        "QuorvelSDK.Interface.1\\CLSID=" + clsid,
    };
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Entries(m_hRoot, ""), expected);
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Entries(m_hRoot, ""), expected);
}

TEST_F(RegistrationTest, UnregisteringRemovesNestedKeysAndToleratesAbsence) {
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(DllRegisterServer(), S_OK);
    // A key deeper than registration makes must go too, deepest first.
    ASSERT_TRUE(SetClassesRootKey("CLSID\\{2B1DD4E5-2C54-4A10-857B-8D816BA12B52}\\InprocServer32\\Extra\\Deeper",
                                  nullptr, "x"));
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(Entries(m_hRoot, ""), std::set<std::string>{"CLSID="});
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST(ComRegTest, ClassIdTextIsBracedAndFitsThirtyNineBytes) {
    char text[39];
    ASSERT_TRUE(ClsidToText(CLSID_LxDevice, text, sizeof(text)));
    EXPECT_STREQ(text, "{2B1DD4E5-2C54-4A10-857B-8D816BA12B52}");
}

TEST(SdkStringTest, FormatGrowsUntilTheTextFits) {
    CSdkString s;
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        expected += "item" + std::to_string(i) + ",";
    }
    s.Format("%s%d", expected.c_str(), 42);
    expected += "42";
    EXPECT_STREQ(s.GetText(), expected.c_str());
    EXPECT_EQ(s.GetLength(), static_cast<int>(expected.size()));

    // Exactly filling the first work buffer still needs room for the end.
    std::string hundred(100, 'a');
    s.Format("%s", hundred.c_str());
    EXPECT_EQ(s.GetText(), hundred);
}

TEST(SdkStringTest, AssignCompareAndUpperCase) {
    CSdkString s("Topology");
    s.Assign(s.GetText());
    EXPECT_TRUE(s.IsEqual("Topology"));
    EXPECT_FALSE(s.IsEqual("topology"));
    s.MakeUpper();
    EXPECT_STREQ(s.GetText(), "TOPOLOGY");
    s.Free();
    EXPECT_EQ(s.GetText(), nullptr);
    SdkBuffer b{const_cast<char*>("x"), 1};
    b.Clear();
    EXPECT_EQ(b.pszText, nullptr);
    EXPECT_EQ(b.nLength, 0);
}

}  // namespace
