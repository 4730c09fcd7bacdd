// The audio hub and its features against a driver in the test that keeps
// records per property and selector and logs every request.
#include "fakecardhost.h"
#include "features/hub.h"
#include "transport/kswrappers.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr char kPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
// Driver compares the flags for equality with these two values, so a request with further flag
// bits counts as neither a plain read nor a plain write.
constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;

// One logged request. The bytes are copied before the driver fills in an answer, so for a GET they
// show what the feature passed in, not what it got back.
struct Request {
    ULONG id;
    ULONG flags;
    std::vector<BYTE> bytes;

    // Copies four bytes out, since the offset need not be aligned. There is no bounds check:
    // offset + 4 must lie within the bytes, so tests check the number of requests first.
    ULONG Dword(size_t offset) const {
        ULONG v = 0;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
};

// Records keyed by (id, selector, sub-selector); the ids below answer by the
// selector a SET with bit 31 chose. Property 106 is the named-value store.
class FeatureTest : public ::testing::Test {
protected:
    // The path and the handler are in place before the hub exists, so its first request already
    // finds a driver. The hub gets a null window here, which leaves the registered client list as
    // the one way a message can reach the test's window.
    void SetUp() override {
        host.AddOpenablePath(kPath);
        host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Driver(r); });
        win::UseCardHost(host.Settings());
        LxDevicePathRecord record{};
        // sizeof(kPath) already counts the terminating null, so the size is the string with its
        // terminator plus 4.
        record.cbSize = sizeof(kPath) + 4;
        std::strcpy(record.DevicePath, kPath);
        auto* hub = new CLxAudio(nullptr, KSPROPSETID_LxAudio, record, nullptr, 6, "PCI\\VEN_1B00");
        ASSERT_EQ(hub->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
        window = CreateWindowExA(0, "STATIC", "client", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        // A test that releases the hub itself must also set the pointer to null, or this would
        // release it a second time.
        if (audio != nullptr) {
            audio->Release();
        }
        // The window goes after the hub's release, so it still exists while the hub shuts down.
        DestroyWindow(window);
    }

    // Answers one request in a fixed order: check the shape, log, refuse, named values, selector
    // handling, then store or look up. Returns 0 or an error status; a failed request leaves the
    // output buffer as it came.
    int32_t Driver(CFakeCardHost::Ioctl& r) {
        static const std::set<ULONG> kSelectorIds = {9, 10, 16, 24, 36, 112};
        // For these ids the second dword is part of the key too. A record put with selector 8 and
        // sub-selector 3 under id 10 is found at (10, 8, 3), while id 24 ignores its second dword
        // and keeps 0 there.
        static const std::set<ULONG> kSubSelectorIds = {10, 36};
        KSPROPERTY p;
        // Requests of another code or size are turned away before the log, so they do not show up
        // in Sent.
        if (r.code != IOCTL_KS_PROPERTY || r.input.size() != sizeof(p)) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&p, r.input.data(), sizeof(p));
        // The jack feature has a thread of its own, so requests can come from more than the test's
        // thread. Put and Stored take no lock; use them while no request is under way.
        std::lock_guard<std::mutex> guard(m_lock);
        if (p.Id != 106) {
            m_sent.push_back({p.Id, p.Flags, r.output});
        }
        // The refusal comes after the log entry, so a refused probe still counts as one request
        // sent. It covers reads and writes alike.
        if (refused.count(p.Id) != 0) {
            return kStatusInvalidParameter;
        }
        if (p.Id == 106) {
            return NamedValue(p.Flags, r.output);
        }
        Key key{p.Id, 0, 0};
        // Both dwords are read below, hence at least 8 bytes. A shorter buffer for one of these
        // ids falls through to the plain key (id, 0, 0).
        if (kSelectorIds.count(p.Id) != 0 && r.output.size() >= 8) {
            ULONG selector = Dword(r.output, 0);
            ULONG sub = kSubSelectorIds.count(p.Id) != 0 ? Dword(r.output, 4) : 0;
            // A SET with the read bit stores no record; it notes which record the next GET of this
            // id means. One read of a selector record therefore shows up as two requests, as in
            // {24, SET}, {24, GET}.
            if (p.Flags == SET && (selector & KS_SELECTOR_READ) != 0) {
                m_selected[p.Id] = {selector & ~KS_SELECTOR_READ, sub};
                return 0;
            }
            // The GET's own bytes are ignored and the last selection for this id counts. Without
            // an earlier selection the map yields (0, 0).
            if (p.Flags == GET) {
                std::tie(selector, sub) = m_selected[p.Id];
            }
            key = Key{p.Id, selector, sub};
        }
        // A write replaces the whole record, its length included. A feature that means to change
        // one field has to read the record first and send the rest back, which several tests below
        // check.
        if (p.Flags == SET) {
            records[key] = r.output;
            return 0;
        }
        auto it = records.find(key);
        // A missing record fails just like a property the driver does not know, and so does a
        // length that differs from the stored one. Put must therefore be given the exact size the
        // feature asks for.
        if (it == records.end() || it->second.size() != r.output.size()) {
            return kStatusInvalidParameter;
        }
        r.output = it->second;
        return 0;
    }

    // The buffer is a 256-byte, null-terminated name followed by a value at offset 256, 260 bytes
    // in all. Reading takes two calls: a SET that selects the name, then a GET for its value.
    int32_t NamedValue(ULONG flags, std::vector<BYTE>& bytes) {
        if (bytes.size() != 260) {
            return kStatusInvalidParameter;
        }
        std::string name(reinterpret_cast<const char*>(bytes.data()));
        ULONG value = Dword(bytes, 256);
        if (flags == SET) {
            // This value marks a selection, so it cannot be stored as a value itself. Selecting an
            // unknown name succeeds; the GET that follows fails.
            if (value == 0xFFFFFFFF) {
                m_selectedName = name;
            } else {
                named[name] = value;
            }
            return 0;
        }
        auto it = named.find(m_selectedName);
        if (it == named.end()) {
            return kStatusInvalidParameter;
        }
        std::memcpy(bytes.data() + 256, &it->second, 4);
        return 0;
    }

    static ULONG Dword(const std::vector<BYTE>& bytes, size_t offset) {
        ULONG v = 0;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }

    // Writes one field of a record and creates the record if needed. New bytes are zero and
    // existing ones stay, so repeated calls with the same size build up one record: byte 0 first,
    // then the dword at offset 4. The offset plus the size of T must fit in the given size.
    template <typename T>
    void Put(ULONG id, size_t size, size_t offset, T value, ULONG selector = 0, ULONG sub = 0) {
        std::vector<BYTE>& bytes = records[Key{id, selector, sub}];
        bytes.resize(size);
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
    // Reads one field back. The record must exist and reach to offset + sizeof(T), because the map
    // lookup makes an empty record for an unknown key and the copy checks no length.
    template <typename T>
    T Stored(ULONG id, size_t offset, ULONG selector = 0, ULONG sub = 0) {
        T value{};
        std::memcpy(&value, records[Key{id, selector, sub}].data() + offset, sizeof(T));
        return value;
    }

    // The property requests since the last call (named values left out).
    std::vector<Request> Sent() {
        std::lock_guard<std::mutex> guard(m_lock);
        auto copy = m_sent;
        m_sent.clear();
        return copy;
    }
    // Keeps the order of the requests and drops their bytes, for tests that care about which
    // requests were made and not what they carried.
    static std::vector<std::pair<ULONG, ULONG>> Shape(const std::vector<Request>& requests) {
        std::vector<std::pair<ULONG, ULONG>> shape;
        for (const Request& r : requests) {
            shape.push_back({r.id, r.flags});
        }
        return shape;
    }

    // Lists the test's window with the driver, as a registered client.
    void RegisterWindow() {
        named["InstCount"] = 1;
        // Window handles carry 32 significant bits even in a 64-bit process, so the handle fits a
        // named value. Names count from 0: one client is InstCount 1 and Inst0.
        named["Inst0"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(window));
    }
    // The WM_LXI_NOTIFY sub-codes posted to the test's window so far.
    std::vector<WPARAM> Posted() {
        std::vector<WPARAM> codes;
        MSG msg;
        // Takes what is already queued and does not wait. That suits setters that post before they
        // return; a message from another thread needs a wait around this call, as in the jack
        // test.
        while (PeekMessageA(&msg, window, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            codes.push_back(msg.wParam);
        }
        return codes;
    }

    // T must be the interface the IID names, since the cast checks nothing. A failed query is
    // recorded and yields null, so callers assert on the pointer before using it. A successful
    // call adds a reference the test must release.
    template <typename T>
    T* Feature(const IID& iid) {
        T* feature = nullptr;
        EXPECT_EQ(audio->QueryInterface(iid, reinterpret_cast<void**>(&feature)), S_OK);
        return feature;
    }

    using Key = std::tuple<ULONG, ULONG, ULONG>;
    CFakeCardHost host;
    ILxAudio* audio = nullptr;
    HWND window = nullptr;
    std::map<Key, std::vector<BYTE>> records;
    std::map<std::string, ULONG> named;
    // Property ids that fail for reads and writes until they are removed. The record, if there is
    // one, stays untouched.
    std::set<ULONG> refused;

private:
    std::mutex m_lock;
    std::vector<Request> m_sent;
    // The selector pair the last read selection chose, kept per property id.
    std::map<ULONG, std::pair<ULONG, ULONG>> m_selected;
    std::string m_selectedName;
};

TEST_F(FeatureTest, TheHubCachesEachFeatureUntilItsLastRelease) {
    // Starting from a non-null pointer shows that the failed query itself clears the output.
    IUnknown* unknown = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(audio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);

    ILxSpeaker* first = Feature<ILxSpeaker>(IID_ILxSpeaker);
    ILxSpeaker* second = Feature<ILxSpeaker>(IID_ILxSpeaker);
    EXPECT_EQ(first, second);
    // Two queries gave one object with a count of two. The count then reaches 0, which shows that
    // the hub's cache holds no counted reference of its own.
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(first->Release(), 0u);
    // A fresh object after the last release: its probe goes to the device again.
    Put<ULONG>(30, 8, 0, 1);
    // Drops the requests made so far, so the probe of the headphone feature is measured alone.
    Sent();
    ILxDolbyHeadphone* headphone = Feature<ILxDolbyHeadphone>(IID_ILxDolbyHeadphone);
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{30, GET}}));
    headphone->Release();
    headphone = Feature<ILxDolbyHeadphone>(IID_ILxDolbyHeadphone);
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{30, GET}}));
    ILxDolbyHeadphone* cached = Feature<ILxDolbyHeadphone>(IID_ILxDolbyHeadphone);
    EXPECT_TRUE(Sent().empty());  // a cached object is not probed again
    cached->Release();
    headphone->Release();
}

TEST_F(FeatureTest, AnUnansweredProbeIsRefusedAndNothingStaysCached) {
    // This driver answers none of these ids.
    for (ULONG id : {62u, 63u, 113u, 116u, 117u, 1029u, 1030u, 1031u}) {
        refused.insert(id);
    }
    const IID* iids[] = {&IID_ILxKernLibHeadphone,     &IID_ILxKernLibVirtualSpeaker, &IID_ILxDipoleSpeaker,
                         &IID_ILxDTSSurroundHeadphone, &IID_ILxDTSSurroundSpeaker,    &IID_ILx3DExtender,
                         &IID_ILx3DHeadphone,          &IID_ILx3DVirtualSpeaker,      &IID_ILx3DSurround};
    for (const IID* iid : iids) {
        // The second attempt shows that a failed probe leaves nothing behind: a cached object
        // would come back without a request.
        for (int attempt = 0; attempt < 2; ++attempt) {
            IUnknown* out = reinterpret_cast<IUnknown*>(1);
            EXPECT_EQ(audio->QueryInterface(*iid, reinterpret_cast<void**>(&out)), E_FAIL);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(Sent().size(), 1u);  // each query probes again
        }
    }
    // Features this library does not offer, and unknown IIDs.
    for (const IID* iid : {&IID_ILxDevice}) {
        IUnknown* out = reinterpret_cast<IUnknown*>(1);
        // E_NOINTERFACE means the hub does not offer the interface and sends nothing, as the empty
        // log below confirms. E_FAIL above means it is offered but the device did not answer the
        // probe.
        EXPECT_EQ(audio->QueryInterface(*iid, reinterpret_cast<void**>(&out)), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(FeatureTest, AFeatureOutlivesItsHub) {
    ILxSPDIF* spdif = Feature<ILxSPDIF>(IID_ILxSPDIF);
    ILxMixer* mixer = Feature<ILxMixer>(IID_ILxMixer);
    audio->Release();
    audio = nullptr;
    // The hub's copy of the device address is gone; the feature's share is not.
    Put<BYTE>(2, 12, 4, 1);
    ULONG code = 0;
    EXPECT_EQ(spdif->GetSpdifInFormat(&code), S_OK);
    EXPECT_EQ(code, 1u);
    std::vector<Request> sent = Sent();
    // The log was not drained in this test, so a single request also shows that creating the hub
    // and handing out both features sent nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(spdif->Release(), 0u);
    EXPECT_EQ(mixer->Release(), 0u);
}

TEST_F(FeatureTest, SampleRatesFollowTheOutputFormatAndTheDigitalOutput) {
    RegisterWindow();
    Put<ULONG>(105, 8, 0, 48000);
    Put<BYTE>(2, 12, 0, 1);  // PCM at 48 kHz
    Sent();
    // 12 has the bits 4 and 8 set and is taken as 48000 Hz, the rate already held. The setter
    // reads the rate, finds it unchanged, and neither writes nor posts.
    EXPECT_EQ(audio->SetSampleRate(12), S_OK);
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{105, GET}}));
    EXPECT_TRUE(Posted().empty());

    // A real change moves both records: the rate to 96000 and byte 0 of the digital output from 1
    // to 64. It is told once, although two properties were written.
    EXPECT_EQ(audio->SetSampleRate(16), S_OK);
    EXPECT_EQ(Stored<ULONG>(105, 0), 96000u);
    EXPECT_EQ(Stored<BYTE>(2, 0), 64);
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_AUDIO_NOTIFICATION});
    ULONG code = 0;
    EXPECT_EQ(audio->GetSampleRate(&code), S_OK);
    EXPECT_EQ(code, 16u);

    // 192 kHz is marked unsupported on the digital output: the rate moves, the output stays.
    Put<BYTE>(2, 12, 2, 128);
    EXPECT_EQ(audio->SetSampleRate(32), S_OK);
    EXPECT_EQ(Stored<ULONG>(105, 0), 192000u);
    EXPECT_EQ(Stored<BYTE>(2, 0), 64);
    ULONG mask = 0;
    EXPECT_EQ(audio->GetSupportedSampleRates(&mask), S_OK);
    EXPECT_EQ(mask, 4u | 8u | 16u);

    // 44000 still reads back as code 4. A rate without a code, such as 22050, is an error and not
    // a nearest match.
    Put<ULONG>(105, 8, 0, 44000);
    EXPECT_EQ(audio->GetSampleRate(&code), S_OK);
    EXPECT_EQ(code, 4u);
    Put<ULONG>(105, 8, 0, 22050);
    EXPECT_EQ(audio->GetSampleRate(&code), E_FAIL);
}

TEST_F(FeatureTest, TheKaraokeChainCarriesDspValuesAndChecksBands) {
    refused.insert(1200);
    IUnknown* out = nullptr;
    EXPECT_EQ(audio->QueryInterface(IID_ILxTiveoAudioEffect, reinterpret_cast<void**>(&out)), E_FAIL);
    refused.clear();
    // Lifting the refusal is not enough, because the probe also needs a record to read.
    Put<ULONG>(1200, 8, 0, 1);
    auto* chain = Feature<ILxTiveoAudioEffect>(IID_ILxTiveoAudioEffect);
    ASSERT_NE(chain, nullptr);
    Sent();

    // Bands count from 1 to 10 in the interface and from 0 in the record, so band 1 travels as 0.
    // Bands 0 and 11 and the kind 3 are refused below before a request is made.
    EXPECT_EQ(chain->SetEQ(2, 1, 0x30000), S_OK);
    std::vector<Request> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 1405u);
    EXPECT_EQ(std::make_tuple(sent[0].Dword(0), sent[0].Dword(4), sent[0].Dword(8)),
              std::make_tuple(2ul, 0ul, 0x30000ul));
    EXPECT_EQ(chain->SetEQ(2, 0, 1), E_FAIL);
    EXPECT_EQ(chain->SetEQ(2, 11, 1), E_FAIL);
    ULONG value = 0;
    EXPECT_EQ(chain->GetEQ(3, 5, &value), E_FAIL);
    EXPECT_TRUE(Sent().empty());

    ULONG frequencies[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    EXPECT_EQ(chain->SetEQFrequency(frequencies), S_OK);
    // Band 10 is the last of the ten entries, index 9 of the array, hence 1000.
    EXPECT_EQ(chain->GetEQ(1, 10, &value), S_OK);
    EXPECT_EQ(value, 1000u);

    // The soft knee is the record's second field and the getter's fifth output.
    EXPECT_EQ(chain->SetDynamicBoostAll(1, 2, 3, 4, 5, 6), S_OK);
    ULONG t, r, a, rel, knee, bypass;
    EXPECT_EQ(chain->GetDynamicBoostAll(&t, &r, &a, &rel, &knee, &bypass), S_OK);
    // The setter's arguments follow the record's order, the getter's outputs do not. The 2 passed
    // second comes back fifth, and 3, 4 and 5 each move up one place.
    EXPECT_EQ(std::vector<ULONG>({t, r, a, rel, knee, bypass}), std::vector<ULONG>({1, 3, 4, 5, 2, 6}));

    // The enable goes to the echo switch and then the whole microphone effect.
    Sent();
    EXPECT_EQ(chain->SetReverbEnable(1), S_OK);
    sent = Sent();
    ASSERT_EQ(Shape(sent), (std::vector<std::pair<ULONG, ULONG>>{{24, SET}, {24, SET}}));
    EXPECT_EQ(sent[0].Dword(0), 2u);
    EXPECT_EQ(sent[1].Dword(0), 0u);
    EXPECT_EQ(sent[1].bytes[4], 1);

    // One reverb field changes; the other eleven stay as the driver held them.
    Put<LONG>(24, 56, 8, -1000, 6);
    Put<float>(24, 56, 52, 5000.0f, 6);
    EXPECT_EQ(chain->SetReverbRoomRolloffFactor(0.5f), S_OK);
    EXPECT_EQ(Stored<LONG>(24, 8, 6), -1000);
    EXPECT_EQ(Stored<float>(24, 16, 6), 0.5f);
    EXPECT_EQ(Stored<float>(24, 52, 6), 5000.0f);
    // The seeded record has 0 in its first dword, and the read copies that into the buffer. The
    // setter must put selector 6 back before it writes, or the change would land in record 0.
    EXPECT_EQ(Stored<ULONG>(24, 0, 6), 6u);
    EXPECT_TRUE(Posted().empty());
    chain->Release();
}

TEST_F(FeatureTest, KaraokeSwitchesReachBothBlocksAndBroadcastOnce) {
    RegisterWindow();
    Put<ULONG>(16, 8, 4, 0);
    auto* karaoke = Feature<ILxKaraoke>(IID_ILxKaraoke);
    ASSERT_NE(karaoke, nullptr);
    Sent();
    EXPECT_EQ(karaoke->SetKaraokeEnable(1), S_OK);
    std::vector<Request> sent = Sent();
    // The order counts: the switch goes to property 24 first and then to 16, with one message for
    // the pair.
    ASSERT_EQ(Shape(sent), (std::vector<std::pair<ULONG, ULONG>>{{24, SET}, {16, SET}}));
    EXPECT_EQ(std::make_pair(sent[0].Dword(0), sent[0].Dword(4)), std::make_pair(0ul, 1ul));
    EXPECT_EQ(std::make_pair(sent[1].Dword(0), sent[1].Dword(4)), std::make_pair(0ul, 1ul));
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_KARAOKE_NOTIFICATION});

    // Gains cross as 16.16; the getter divides by 65535 as the panel expects.
    EXPECT_EQ(karaoke->SetMicEffectGain(3), E_FAIL);  // nothing stored to compare with yet
    // The setter compares with the stored gain first, so it fails until a record exists to read.
    Put<ULONG>(24, 56, 4, 0, 3);
    EXPECT_EQ(karaoke->SetMicEffectGain(3), S_OK);
    EXPECT_EQ(Stored<ULONG>(24, 4, 3), 196608u);
    LONG gain = 0;
    EXPECT_EQ(karaoke->GetMicEffectGain(&gain), S_OK);
    // 3 x 65536 is 196608, and 196608 / 65535 is 3 with a remainder of 3, so the whole-number
    // result is still 3.
    EXPECT_EQ(gain, 3);
    Posted();
    Sent();
    EXPECT_EQ(karaoke->SetMicEffectGain(3), S_OK);  // unchanged: nothing written, nothing posted
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{24, SET}, {24, GET}}));
    EXPECT_TRUE(Posted().empty());
    // A gain must fit the upper 16 bits with its sign, and the accepted range is symmetric: -32768
    // is refused as well as 32768.
    for (LONG bad : {32768L, -32768L, 0x7FFFFFFFL}) {
        EXPECT_EQ(karaoke->SetMicEffectGain(bad), E_FAIL) << bad;
    }
    EXPECT_TRUE(Sent().empty());

    // Reading the microphone effect sets the magic voice to the echo switch.
    Put<BYTE>(24, 56, 4, 1, 2);
    ULONG enable = 0;
    EXPECT_EQ(karaoke->GetMicEffectEnable(&enable), S_OK);
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ(Stored<BYTE>(24, 4, 5), 1);
    karaoke->Release();
}

TEST_F(FeatureTest, VocalEffectsCheckTheSelectorTheDriverAnswers) {
    // The feature compares the first dword of an answer with the selector it asked for, so the
    // seeded records must carry their own number.
    for (ULONG selector = 1; selector <= 5; ++selector) {
        Put<ULONG>(112, 16, 0, selector, selector);
    }
    auto* vocal = Feature<ILxVocalFx>(IID_ILxVocalFx);
    ASSERT_NE(vocal, nullptr);
    EXPECT_EQ(vocal->SetMicEchoGain(2), S_OK);
    EXPECT_EQ(Stored<ULONG>(112, 8, 5), 131072u);
    EXPECT_EQ(Stored<ULONG>(112, 0, 5), 5u);
    LONG gain = 0;
    EXPECT_EQ(vocal->GetMicEchoGain(&gain), S_OK);
    EXPECT_EQ(gain, 2);
    EXPECT_EQ(vocal->SetMicEchoGain(40000), E_FAIL);

    // The driver answers selector 3 with a record of selector 1: no mode there.
    Put<ULONG>(112, 16, 0, 1, 3);
    Sent();
    EXPECT_EQ(vocal->SetChatExMode(4), E_FAIL);
    // The setter selects and reads, sees the wrong selector and stops: there is no second SET.
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{112, SET}, {112, GET}}));
    vocal->Release();
}

TEST_F(FeatureTest, SpeakerSettersRefuseIndexesAndLevelsOutsideTheirRecords) {
    RegisterWindow();
    auto* speaker = Feature<ILxSpeaker>(IID_ILxSpeaker);
    ASSERT_NE(speaker, nullptr);
    // Ten different levels, so a value written to the wrong channel would show up in the
    // comparison below.
    for (int i = 0; i < 10; ++i) {
        Put<LONG>(3, 40, i * 4, 0x10000 * (i + 1));
    }
    EXPECT_EQ(speaker->SetChannelLevel(2, 3), S_OK);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Stored<LONG>(3, i * 4), i == 2 ? 196608 : 0x10000 * (i + 1)) << i;
    }
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_SPEAKER_NOTIFICATION});
    Sent();
    struct Case {
        LONG channel;
        LONG level;
    } bad[] = {{10, 1}, {-1, 1}, {0, 32768}, {0, -32768}};
    for (const Case& c : bad) {
        EXPECT_EQ(speaker->SetChannelLevel(c.channel, c.level), E_FAIL) << c.channel << " " << c.level;
    }
    LONG level = 0;
    ULONG value = 0;
    EXPECT_EQ(speaker->GetChannelLevel(10, &level), E_FAIL);
    EXPECT_EQ(speaker->GetChannelLevel(0, nullptr), E_FAIL);
    // Bass modes exist for channels 0 to 7, while levels go up to channel 9. The most negative
    // LONG makes sure the index is checked as a signed number.
    for (LONG channel : {8L, -1L, static_cast<LONG>(0x80000000)}) {
        EXPECT_EQ(speaker->SetChannelBassMode(channel, 1), E_FAIL) << channel;
        EXPECT_EQ(speaker->GetChannelBassMode(channel, &value), E_FAIL) << channel;
    }
    EXPECT_EQ(speaker->GetSpeakerConfig(nullptr), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Posted().empty());

    // The configuration already set: the apply and the read, nothing more.
    Put<ULONG>(4, 12, 4, 6);
    EXPECT_EQ(speaker->SetSpeakerConfig(6), S_OK);
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{6, SET}, {4, GET}}));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(speaker->SetSpeakerConfig(0), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    speaker->Release();
}

TEST_F(FeatureTest, OutputFormatsFollowTheSampleRateWhereTheDeviceHasOne) {
    RegisterWindow();
    auto* spdif = Feature<ILxSPDIF>(IID_ILxSPDIF);
    ASSERT_NE(spdif, nullptr);
    Put<BYTE>(2, 12, 0, 1);
    Put<ULONG>(105, 8, 0, 96000);
    // The accepted codes depend on the rate. At 96000 Hz the code 64 is refused, while 256 is
    // accepted and stored as device byte 64.
    EXPECT_EQ(spdif->SetOutputFormat(64), E_FAIL);
    EXPECT_EQ(spdif->SetOutputFormat(256), S_OK);
    EXPECT_EQ(Stored<BYTE>(2, 0), 64);
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_SPDIF_NOTIFICATION});
    ULONG code = 0;
    EXPECT_EQ(spdif->GetOutputFormat(&code), S_OK);
    EXPECT_EQ(code, 256u);
    // Without a readable sample rate the getter hands back the device byte as it is, so the same
    // record now reads 64 and not 256.
    refused.insert(105);
    EXPECT_EQ(spdif->GetOutputFormat(&code), S_OK);
    EXPECT_EQ(code, 64u);
    Sent();
    EXPECT_EQ(spdif->GetSpdifRecord(nullptr), E_FAIL);
    EXPECT_EQ(spdif->SetSpdifRecord(nullptr), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    spdif->Release();
}

TEST_F(FeatureTest, VirtualSpeakerPositionsMustBeFiniteAndInRange) {
    RegisterWindow();
    Put<BYTE>(10, 20, 8, 1, 8, 3);
    auto* virtualSpeaker = Feature<ILxVirtualSpeaker>(IID_ILxVirtualSpeaker);
    ASSERT_NE(virtualSpeaker, nullptr);
    Sent();
    EXPECT_EQ(virtualSpeaker->SetSpeakerPosition(3, 0.5f, -1.0f, 1.0f), S_OK);
    std::vector<Request> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    float xyz[3];
    // The position follows two leading dwords, the first of which is the speaker index: 8 + 3 x 4
    // makes the 20-byte record.
    std::memcpy(xyz, sent[0].bytes.data() + 8, 12);
    EXPECT_EQ(std::make_tuple(sent[0].Dword(0), xyz[0], xyz[1], xyz[2]), std::make_tuple(3ul, 0.5f, -1.0f, 1.0f));
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_VIRTUAL_SPEAKER_NOTIFICATION});

    const float inf = std::numeric_limits<float>::infinity();
    // The limits -1 and 1 are themselves valid, as the accepted call above shows. NaN needs a case
    // of its own because it compares false with both limits and would slip past a plain "less than
    // or greater than" test.
    struct Case {
        LONG index;
        float x, y, z;
    } bad[] = {{3, 1.01f, 0, 0}, {8, 0, 0, 0}, {-1, 0, 0, 0}, {0, NAN, 0, 0}, {0, 0, inf, 0}, {0, 0, 0, -inf}};
    for (const Case& c : bad) {
        EXPECT_EQ(virtualSpeaker->SetSpeakerPosition(c.index, c.x, c.y, c.z), E_FAIL) << c.index;
    }
    EXPECT_EQ(virtualSpeaker->SetHeadPosition(NAN, 0, 0), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetDistance(inf), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetDistance(NAN), E_FAIL);
    EXPECT_EQ(virtualSpeaker->SetSpeakerParam(8, 1), E_FAIL);
    EXPECT_EQ(virtualSpeaker->GetSpeakerPosition(0, nullptr), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Posted().empty());
    virtualSpeaker->Release();
}

TEST_F(FeatureTest, DecoderFieldsKeepTheRestOfTheirRecord) {
    RegisterWindow();
    Put<ULONG>(38, 16, 4, 1);  // Neo mode 1: no centre gain
    Put<BYTE>(30, 8, 0, 0);
    Put<ULONG>(30, 8, 4, 7);
    auto* neo = Feature<ILxDTSNeoPC>(IID_ILxDTSNeoPC);
    auto* headphone = Feature<ILxDolbyHeadphone>(IID_ILxDolbyHeadphone);
    ASSERT_NE(neo, nullptr);
    ASSERT_NE(headphone, nullptr);
    Sent();
    EXPECT_EQ(neo->SetNeoPCCenterGain(0.5f), E_FAIL);
    // The gain is refused after the mode has been read, so one GET is expected here and no write.
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{38, GET}}));
    EXPECT_EQ(headphone->SetDolbyHeadphoneEnable(1), S_OK);
    EXPECT_EQ(Stored<BYTE>(30, 0), 1);
    EXPECT_EQ(Stored<ULONG>(30, 4), 7u);
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_3D_HEADPHONE_NOTIFICATION});
    neo->Release();
    headphone->Release();
}

TEST_F(FeatureTest, EqualizerPresetsAndTheBassCurve) {
    RegisterWindow();
    auto* eq = Feature<ILxEqualizer>(IID_ILxEqualizer);
    ASSERT_NE(eq, nullptr);
    Sent();
    // Presets run from 0 to 11. 12 is what the getter reports when the bands match no preset, so
    // it cannot be set.
    EXPECT_EQ(eq->SetEQMode(12), E_FAIL);
    EXPECT_EQ(eq->SetEQMode(0xFFFFFFFF), E_FAIL);
    EXPECT_EQ(eq->GetEQBands(nullptr), E_FAIL);
    EXPECT_EQ(eq->SetEQBands(nullptr), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Posted().empty());

    EXPECT_EQ(eq->SetEQMode(3), S_OK);
    const LONG preset3[10] = {-629145, -707788, -786432, -393216, 157286, 498073, 838860, 865075, 707788, 917504};
    for (ULONG band = 0; band < 10; ++band) {
        EXPECT_EQ(Stored<LONG>(9, 4, band), preset3[band]) << band;
    }
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_EQUALIZER_NOTIFICATION});
    ULONG preset = 0;
    EXPECT_EQ(eq->GetEQMode(&preset), S_OK);
    EXPECT_EQ(preset, 3u);
    // One band off by a single unit, 157287 for 157286, is enough to lose the preset: the match is
    // exact.
    Put<LONG>(9, 8, 4, preset3[4] + 1, 4);
    EXPECT_EQ(eq->GetEQMode(&preset), S_OK);
    EXPECT_EQ(preset, 12u);

    auto* bass = Feature<ILxBass>(IID_ILxBass);
    ASSERT_NE(bass, nullptr);
    EXPECT_EQ(named["BassEnable"], 0u);  // created by the probe
    EXPECT_EQ(bass->SetBassEnable(1), S_OK);
    EXPECT_EQ(Stored<BYTE>(9, 4, 10), 1);
    // 786420 is 12 x 65535, not 12 x 65536 = 786432 as in the preset table, so the two sources of
    // band values differ slightly.
    EXPECT_EQ(Stored<LONG>(9, 4, 0), -786420);
    EXPECT_EQ(Stored<LONG>(9, 4, 2), 786420);
    EXPECT_EQ(named["BassEnable"], 1u);
    // The bass switch turns on the device's byte for selector 10 yet leaves this named value at 0,
    // and it posts nothing although the window is registered.
    EXPECT_EQ(named["EQEnable"], 0u);
    EXPECT_TRUE(Posted().empty());
    bass->Release();
    eq->Release();
}

TEST_F(FeatureTest, RoomAndFlexBassRefuseBadArgumentsUnsent) {
    Put<ULONG>(5, 8, 0, 28);
    Put<ULONG>(36, 16, 8, 1, 8, 0);
    auto* room = Feature<ILxRoomEffect>(IID_ILxRoomEffect);
    auto* flex = Feature<ILxFlexBass>(IID_ILxFlexBass);
    ASSERT_NE(room, nullptr);
    ASSERT_NE(flex, nullptr);
    Sent();
    ULONG size = 0;
    EXPECT_EQ(room->SetEnvironment(-1), E_FAIL);
    EXPECT_EQ(room->SetEnvironmentSize(-1), E_FAIL);
    EXPECT_EQ(flex->SetSpeakerSize(8, 1), E_FAIL);
    EXPECT_EQ(flex->GetSpeakerSize(-1, &size), E_FAIL);
    EXPECT_EQ(flex->GetCrossoverFrequency(nullptr), E_FAIL);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(room->SetRoomEffectEnable(1), S_OK);
    // Switching the effect on replaces the seeded 28 with 0.
    EXPECT_EQ(Stored<ULONG>(5, 0), 0u);
    // The crossover is the second value of selector 8; the enable stays.
    EXPECT_EQ(flex->SetCrossoverFrequency(120), S_OK);
    EXPECT_EQ(Stored<ULONG>(36, 12, 8, 0), 120u);
    EXPECT_EQ(Stored<ULONG>(36, 8, 8, 0), 1u);
    room->Release();
    flex->Release();
}

// A hub whose features post to the test's window.
class BoardFeatureTest : public FeatureTest {
protected:
    void SetUp() override {
        // The base fixture comes first, since it creates the window and connects the driver that
        // this second hub uses. Both hubs share the path, the records and the log; they differ in
        // the window they were given.
        FeatureTest::SetUp();
        LxDevicePathRecord record{};
        record.cbSize = sizeof(kPath) + 4;
        std::strcpy(record.DevicePath, kPath);
        auto* hub = new CLxAudio(nullptr, KSPROPSETID_LxAudio, record, window, 6, "PCI\\VEN_1B00");
        ASSERT_EQ(hub->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&windowed)), S_OK);
    }
    void TearDown() override {
        // The hub holding the window goes before the base fixture destroys that window.
        windowed->Release();
        FeatureTest::TearDown();
    }
    template <typename T>
    T* Windowed(const IID& iid) {
        T* feature = nullptr;
        EXPECT_EQ(windowed->QueryInterface(iid, reinterpret_cast<void**>(&feature)), S_OK);
        return feature;
    }
    ILxAudio* windowed = nullptr;
};

TEST_F(BoardFeatureTest, BoardRecordsCarryTheirFieldsAndTellOnlyTheOwnWindow) {
    Put<USHORT>(114, 12, 6, 0x1234);
    Put<BYTE>(129, 8, 4, 3);
    Put<ULONG>(108, 4, 0, 0);
    auto* hdmi = Feature<ILxHDMICtrl>(IID_ILxHDMICtrl);
    auto* panel = Feature<ILxFrontPanelSelect>(IID_ILxFrontPanelSelect);
    auto* hifi = Windowed<ILxHifiMode>(IID_ILxHifiMode);
    // The hubs cache separately, so this is another object than the one above, and its window is
    // null.
    auto* quietHifi = Feature<ILxHifiMode>(IID_ILxHifiMode);
    ASSERT_NE(hdmi, nullptr);
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(hifi, nullptr);
    ASSERT_NE(quietHifi, nullptr);
    RegisterWindow();
    Sent();

    ULONG status = 0;
    EXPECT_EQ(hdmi->GetHDMIStatus3(&status), S_OK);
    EXPECT_EQ(status, 0x1234u);
    EXPECT_EQ(hdmi->SetHDMICtrlEnable(1), S_OK);
    std::vector<Request> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].flags, SET);
    // The enable goes out as a fresh 12-byte record: the seeded 0x1234 at offset 6 is not carried
    // over, unlike in the setters that keep their neighbours.
    EXPECT_EQ(sent[1].bytes, (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The mode byte travels at offset 4 with operation 1 (read) or 2 (write).
    LxFrontPanelMode mode{};
    EXPECT_EQ(panel->GetFrontPanelMode(&mode), S_OK);
    EXPECT_EQ(mode.mode, 3);
    mode.mode = 5;
    EXPECT_EQ(panel->SetFrontPanelMode(mode), S_OK);
    EXPECT_EQ(Stored<ULONG>(129, 0), 2u);
    EXPECT_EQ(Stored<BYTE>(129, 4), 5);
    // Cleared so that the 5 can come from the driver alone.
    mode.mode = 0;
    EXPECT_EQ(panel->GetFrontPanelMode(&mode), S_OK);
    EXPECT_EQ(mode.mode, 5);
    sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].Dword(0), 1u);
    EXPECT_EQ(panel->GetFrontPanelMode(nullptr), E_FAIL);

    // The Hi-Fi mode tells the feature's own window, never the registered list.
    EXPECT_EQ(quietHifi->SetHifiMode(1), S_OK);
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(hifi->SetHifiMode(2), S_OK);
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_HIFI_MODE_NOTIFICATION});
    EXPECT_EQ(Stored<ULONG>(108, 0), 2u);
    // A write the driver refuses must not be announced.
    refused.insert(108);
    EXPECT_EQ(hifi->SetHifiMode(3), E_FAIL);
    EXPECT_TRUE(Posted().empty());
    hdmi->Release();
    panel->Release();
    hifi->Release();
    quietHifi->Release();
}

// Noise reduction follows echo cancellation and the microphone array: on
// with either, off only when every one that answers is off.
TEST_F(BoardFeatureTest, NoiseReductionFollowsEchoCancellationAndTheArray) {
    Put<ULONG>(100, 40, 8, 0);
    Put<ULONG>(103, 4, 0, 1);
    Put<ULONG>(111, 4, 0, 1);
    auto* aec = Windowed<ILxAEC>(IID_ILxAEC);
    auto* array = Windowed<ILxMicrophoneArray>(IID_ILxMicrophoneArray);
    ASSERT_NE(aec, nullptr);
    ASSERT_NE(array, nullptr);
    Sent();
    EXPECT_EQ(aec->SetAECEnable(0), S_OK);  // the array is on: nothing for 111
    // The other requests of this call are left open; what matters is that property 111 is not
    // written.
    for (const Request& r : Sent()) {
        EXPECT_FALSE(r.id == 111 && r.flags == SET);
    }
    EXPECT_EQ(Stored<ULONG>(111, 0), 1u);
    EXPECT_EQ(Posted(), std::vector<WPARAM>{MSG_AEC_NOTIFICATION});

    EXPECT_EQ(array->SetMicrophoneArrayEnable(0), S_OK);
    EXPECT_EQ(Stored<ULONG>(111, 0), 0u);
    EXPECT_EQ(aec->SetAECEnable(1), S_OK);
    EXPECT_EQ(Stored<ULONG>(111, 0), 1u);
    EXPECT_EQ(Stored<ULONG>(100, 8), 1u);
    // This card's driver does not answer the array: echo cancellation alone decides.
    refused.insert(103);
    EXPECT_EQ(aec->SetAECEnable(0), S_OK);
    EXPECT_EQ(Stored<ULONG>(111, 0), 0u);
    // Drained last after the first AEC call, so these are the three later setters in order. The
    // change of noise reduction gets no message of its own.
    EXPECT_EQ(Posted(), (std::vector<WPARAM>{MSG_MIC_ARRAY_NOTIFICATION, MSG_AEC_NOTIFICATION, MSG_AEC_NOTIFICATION}));
    aec->Release();
    array->Release();
}

TEST_F(BoardFeatureTest, MiscellaneousRawRecordsStayWithinTheDriversSizes) {
    Put<ULONG>(12, 12, 0, 0x11);
    Put<ULONG>(17, 24, 20, 0x22);
    Put<ULONG>(34, 4, 0, 0);
    named["EnableConverter"] = 1;
    auto* misc = Feature<ILxMiscellaneous>(IID_ILxMiscellaneous);
    ASSERT_NE(misc, nullptr);
    EXPECT_TRUE(Sent().empty());  // offered without a probe
    // Larger than both records, so the wrong sizes tried below, up to 32, still stay inside this
    // buffer.
    BYTE raw[32] = {};
    EXPECT_EQ(misc->GetRawProperty12(raw, 12), S_OK);
    EXPECT_EQ(raw[0], 0x11);
    EXPECT_EQ(misc->GetRawProperty17(raw, 24), S_OK);
    EXPECT_EQ(raw[20], 0x22);
    Sent();
    struct Bad {
        const char* what;
        HRESULT hr;
    };
    // The calls run while the list is built, before the loop body starts. The check after the loop
    // thus covers the whole list: not one of them sent a request.
    for (const Bad& bad :
         {Bad{"null 12", misc->GetRawProperty12(nullptr, 12)}, Bad{"size 13", misc->GetRawProperty12(raw, 13)},
          Bad{"size 0", misc->GetRawProperty12(raw, 0)}, Bad{"set null", misc->SetRawProperty12(nullptr, 12)},
          Bad{"set size", misc->SetRawProperty12(raw, 32)}, Bad{"null 17", misc->GetRawProperty17(nullptr, 24)},
          Bad{"size 25", misc->GetRawProperty17(raw, 25)},
          Bad{"null name", misc->GetDriverValue(nullptr, reinterpret_cast<ULONG*>(raw))},
          Bad{"null value", misc->GetDriverValue("EnableConverter", nullptr)}}) {
        EXPECT_EQ(bad.hr, E_FAIL) << bad.what;
    }
    EXPECT_TRUE(Sent().empty());
    ULONG value = 0;
    EXPECT_EQ(misc->GetDriverValue("EnableConverter", &value), S_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(misc->SetProperty34(1), S_OK);
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{34, GET}, {34, SET}}));
    refused.insert(34);
    EXPECT_EQ(misc->SetProperty34(2), E_FAIL);
    // Property 34 is read before it is written, and a failed read ends the call without a SET.
    EXPECT_EQ(Shape(Sent()), (std::vector<std::pair<ULONG, ULONG>>{{34, GET}}));
    misc->Release();
}

// The jack feature registers for key (1, 3) when handed out, posts 295 to
// its window per driver signal, and unregisters before its thread ends.
TEST_F(BoardFeatureTest, TheJackFeatureMonitorsTheDriverUntilItsLastRelease) {
    IUnknown* out = nullptr;
    EXPECT_EQ(windowed->QueryInterface(IID_ILxJack, reinterpret_cast<void**>(&out)), E_FAIL);  // no status yet
    // Looks the key up with find, since the index operator would itself create the record whose
    // absence is being checked.
    EXPECT_TRUE(records.find(Key{109, 0, 0}) == records.end());
    Put<ULONG>(45, 20, 16, 7);
    auto* jack = Windowed<ILxJack>(IID_ILxJack);
    ASSERT_NE(jack, nullptr);
    LxDriverEventRecord event{};
    std::memcpy(&event, records[Key{109, 0, 0}].data(), sizeof(event));
    EXPECT_EQ(event.dwOperation, LX_EVENT_REGISTER);
    EXPECT_EQ(event.dwClass * 16 + event.dwCode, 1u * 16 + 3);

    LxJackChangeInfo info{};
    EXPECT_EQ(jack->GetJackChange(&info), S_OK);
    // The dword at offset 16 is entry 4 of the values, 16 / 4.
    EXPECT_EQ(info.values[4], 7u);
    EXPECT_EQ(jack->GetJackChange(nullptr), E_FAIL);

    // Signals the handle the feature put into its registration record, the way the driver would.
    host.SignalEvent(event.hEvent);
    std::vector<WPARAM> got;
    testwait::WaitUntil([&] {
        // The message comes from the feature's thread, so the test has to wait. The 100 ms limit
        // lets the condition be checked again even when no new message wakes the wait.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
        got = Posted();
        return !got.empty();
    });
    EXPECT_EQ(got, std::vector<WPARAM>{MSG_JACK_NOTIFICATION});

    // The unregistration has already been stored when Release returns, so the record can be read
    // at once. It must name the same event handle as the registration.
    EXPECT_EQ(jack->Release(), 0u);
    LxDriverEventRecord last{};
    std::memcpy(&last, records[Key{109, 0, 0}].data(), sizeof(last));
    EXPECT_EQ(last.dwOperation, LX_EVENT_UNREGISTER);
    EXPECT_EQ(last.hEvent, event.hEvent);
}

}  // namespace
