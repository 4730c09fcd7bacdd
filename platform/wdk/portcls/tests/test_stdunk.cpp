// CUnknown: reference counting and aggregation.
#include <gtest/gtest.h>

#include "portcls.h"

namespace {

// {5E0D2A61-0B8C-4B57-9B0E-2C1F4F0A7D11}
DEFINE_GUID(IID_ITestInner, 0x5E0D2A61, 0x0B8C, 0x4B57, 0x9B, 0x0E, 0x2C, 0x1F, 0x4F, 0x0A, 0x7D, 0x11);
// {5E0D2A62-0B8C-4B57-9B0E-2C1F4F0A7D11}
DEFINE_GUID(IID_ITestOuter, 0x5E0D2A62, 0x0B8C, 0x4B57, 0x9B, 0x0E, 0x2C, 0x1F, 0x4F, 0x0A, 0x7D, 0x11);

constexpr ULONG kTag = 'knuS';
// Counts destructor runs of both classes, so a value of 2 means that the outer and the inner
// object are gone.
int g_Destroyed = 0;

DECLARE_INTERFACE_(ITestInner, IUnknown) {
    STDMETHOD_(ULONG, InnerValue)(THIS) PURE;
};
DECLARE_INTERFACE_(ITestOuter, IUnknown) {
    STDMETHOD_(ULONG, OuterValue)(THIS) PURE;
};

class CInner : public ITestInner, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CInner);
    ~CInner() override { ++g_Destroyed; }
    STDMETHODIMP_(ULONG) InnerValue() override { return 7; }
};

STDMETHODIMP_(NTSTATUS) CInner::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_ITestInner)) {
        *Interface = PVOID(static_cast<ITestInner*>(this));
        // The reference is taken through the interface handed out, so in an aggregated object it
        // counts on the outer one.
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CreateInner(PUNKNOWN* Unknown, PUNKNOWN UnknownOuter) {
    STD_CREATE_BODY_WITH_TAG_(CInner, Unknown, UnknownOuter, NonPagedPool, kTag);
}

class COuter : public ITestOuter, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(COuter);
    ~COuter() override {
        if (m_Inner != nullptr)
            m_Inner->Release();
        ++g_Destroyed;
    }
    // Runs after construction because creating the inner object can fail. Passing the outer
    // unknown makes the inner object's own interfaces delegate to this object.
    NTSTATUS Init() { return CreateInner(&m_Inner, GetOuterUnknown()); }
    STDMETHODIMP_(ULONG) OuterValue() override { return 11; }

private:
    PUNKNOWN m_Inner = nullptr;  // the inner object's non-delegating unknown
};

STDMETHODIMP_(NTSTATUS) COuter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // IUnknown is answered here with the ITestOuter pointer, so the base class is not consulted at
    // all.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_ITestOuter)) {
        *Interface = PVOID(static_cast<ITestOuter*>(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    // Asks the inner object's non-delegating unknown. A delegating one would send the query
    // straight back here and recurse. Init must have succeeded first, since m_Inner is used
    // unchecked.
    if (IsEqualGUIDAligned(InterfaceId, IID_ITestInner))
        return m_Inner->QueryInterface(InterfaceId, Interface);
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

TEST(CUnknownTest, AggregatedObjectAnswersForItsOuterAndLivesWithIt) {
    g_Destroyed = 0;
    auto* outer = new (NonPagedPool, kTag) COuter(nullptr);
    ASSERT_NE(nullptr, outer);
    PUNKNOWN outerUnknown = outer->GetNonDelegatingUnknown();
    // A new object starts with a count of zero; this first reference brings it to 1 before Init
    // shares the object.
    outerUnknown->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, outer->Init());

    ITestInner* inner = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, outerUnknown->QueryInterface(IID_ITestInner, reinterpret_cast<PVOID*>(&inner)));
    EXPECT_EQ(7u, inner->InnerValue());
    // The inner object's interfaces lead back to the outer one.
    ITestOuter* back = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, inner->QueryInterface(IID_ITestOuter, reinterpret_cast<PVOID*>(&back)));
    EXPECT_EQ(11u, back->OuterValue());
    // Starts out non-null so that the check below proves the failed query cleared it.
    PVOID none = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, inner->QueryInterface(IID_IResourceList, &none));
    EXPECT_EQ(nullptr, none);

    // References taken through the inner interface count on the outer object.
    back->Release();
    inner->Release();
    EXPECT_EQ(0, g_Destroyed);
    // The count went 1, 2, 3 with the two queries and back to 1 with the two releases, so this
    // release must report 0.
    EXPECT_EQ(0u, outerUnknown->Release());
    // The outer destructor releases the inner object, hence two destructions from one final
    // release.
    EXPECT_EQ(2, g_Destroyed);
}

}  // namespace
