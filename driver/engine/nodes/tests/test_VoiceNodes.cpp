// The vocal-effect and microphone-effect nodes: registration, settings from
// the registry applied to their effect objects, the two-step GET, what each
// SET stores and persists, and captured audio through the effect objects,
// the microphone effect's only while the selected effect is on.
#include <functional>

#include "FxVoiceNodes.h"
#include "FxStageDsp.h"
#include "NodeFixture.h"
#include "wdk/sim.h"

namespace {

// Interleaved stereo capture frames.
std::vector<SHORT> Capture(ULONG Frames) {
    std::vector<SHORT> block(2 * Frames);
    for (ULONG i = 0; i < Frames; ++i) {
        block[2 * i] = SHORT(1000 + 3 * i);
        block[2 * i + 1] = SHORT(-2000 - 5 * LONG(i));
    }
    return block;
}

class VocalNodeTest : public NodeTest {
protected:
    void Make() {
        ASSERT_EQ(STATUS_SUCCESS, CreateFxVocalFxNode(&node, &extension, fdo));
        vocal = static_cast<CFxVocalFxNode*>(static_cast<CFxNodeBase*>(node));
        effect = static_cast<CFxVocalEffect*>(vocal->Effect());
    }
    CFxVocalFxNode* vocal = nullptr;
    CFxVocalEffect* effect = nullptr;
};

TEST_F(VocalNodeTest, RegistersAndAppliesTheStoredSettings) {
    const FX_VOCAL_PARAMS stored = {0, 1, 1, 2, 1, 4, 0, ULONG(-6 * 65536)};
    Store(WSTR("VocalFXParam"), stored);
    extension.controls[FX_NODE_MIC_SELECT] = {3, 3};
    Make();
    EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{112, 1}, {12, 0}}), extension.attached);
    EXPECT_EQ(0, std::memcmp(&stored, &vocal->Params(), sizeof(stored)));
    // Applied, though mode 3 keeps the echo and key shift off until mode 1.
    EXPECT_EQ(3u, effect->Mode());
    effect->SetMode(1, 0, 0);
    EXPECT_TRUE(effect->KeyShiftActive());
    EXPECT_EQ(5, effect->ShifterKey());
    EXPECT_EQ(STATUS_UNSUCCESSFUL, node->NotifyNodeValue(nullptr, nullptr, FX_NODE_MIC_SELECT));
    const ULONG value = 1;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, node->NotifyNodeValue(&value, nullptr, FX_NODE_MASTER_VOL));
    EXPECT_EQ(STATUS_SUCCESS, node->NotifyNodeValue(&value, nullptr, FX_NODE_MIC_MUTE));
}

TEST_F(VocalNodeTest, SetsPersistAndTheTwoStepGetAnswersTheStoredSelector) {
    Make();
    EXPECT_EQ(STATUS_SUCCESS, Set({7u}, 4));  // the tap switch: nothing
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set({4u, 1u, 2u}, 12));
    EXPECT_EQ(STATUS_SUCCESS, Set({4u, 1u, 2u, 0u}));
    EXPECT_EQ(STATUS_SUCCESS, Set({3u, 1u, 1u, 0u}));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Set({9u, 1u, 1u, 0u}));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Set({2u, 1u, 0u, 0u}));
    const FX_VOCAL_PARAMS persisted = Stored(WSTR("VocalFXParam"), FX_VOCAL_PARAMS{});
    EXPECT_EQ(1u, persisted.MagicVoiceEnable);
    EXPECT_EQ(2u, persisted.MagicVoiceMode);
    EXPECT_EQ(1u, persisted.ChatExEnable);
    EXPECT_EQ(0u, persisted.LocalVoiceExEnable);

    // Without a pending request the GET buffer's own selector is answered.
    std::vector<ULONG> own = {4u, 0u, 0u, 0u};
    ASSERT_EQ(STATUS_SUCCESS, node->GetProperty(own.data(), 16, nullptr));
    EXPECT_EQ((std::vector<ULONG>{4u, 1u, 2u, 0u}), own);
    EXPECT_EQ(STATUS_SUCCESS, Set({0x80000003u, 0u, 0u, 0u}));
    std::vector<ULONG> reply = {5u, 0u, 0u, 0u};
    ASSERT_EQ(STATUS_SUCCESS, node->GetProperty(reply.data(), 16, nullptr));
    EXPECT_EQ((std::vector<ULONG>{3u, 1u, 1u, 0u}), reply);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, node->GetProperty(reply.data(), 15, nullptr));
    reply = {6u, 0u, 0u, 0u};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, node->GetProperty(reply.data(), 16, nullptr));
}

// The local-voice switch (selector 2) and the clients (selector 6) set the
// owner's capture tap: by the gate without a voice client, else on or off
// as the switch says. The effect works for the voice client of a place, or
// the chat client when that place has no voice client.
TEST_F(VocalNodeTest, VoiceAndChatClientsChooseTheEffectAndTheCaptureTap) {
    FakeNodeControl control;
    extension.control = &control;
    Make();
    auto set = [&](ULONG selector, ULONG value, ULONGLONG id) {
        return Set({selector, value, ULONG(id), ULONG(id >> 32)});
    };
    constexpr ULONG kRoom = 0, kEcho = 1, kLocal = 3;
    constexpr ULONG kAdd = 0, kAddChat = 1, kRemove = 3;
    constexpr ULONGLONG kVoice = 0x1234567800000001ull, kChat = 0x2222222200000002ull;
    struct Step {
        ULONG selector;
        ULONG value;
        ULONGLONG id;
        ULONG mode;               // the effect's mode after the step
        std::vector<ULONG> taps;  // the tap modes the step sets
    } steps[] = {
        {2, 1, 0, kLocal, {2}},            // no voice client: by the gate
        {6, kAdd, kVoice, kRoom, {1}},     // the local voice on
        {6, kAddChat, kChat, kRoom, {2}},  // place 0 keeps its voice client
        {6, kRemove, kVoice, kEcho, {2}},  // the chat client of place 0 takes over
        {6, kAdd, kVoice, kRoom, {1}},
        {6, kRemove, kChat, kRoom, {1}},  // the voice client stays
        {2, 0, 0, kRoom, {0}},            // a voice client: the switch decides
        {6, kRemove, kVoice, kLocal, {2}},
        {6, kRemove, kVoice, kLocal, {}},  // unknown: nothing
        {6, 7, kVoice, kLocal, {}},        // no such action
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.selector << " " << step.value << " " << std::hex << step.id);
        control.modes.clear();
        ASSERT_EQ(STATUS_SUCCESS, set(step.selector, step.value, step.id));
        EXPECT_EQ(step.mode, effect->Mode());
        EXPECT_EQ(step.taps, control.modes);
    }
    // Ten voice clients at most: the eleventh changes nothing.
    for (ULONGLONG id = 1; id <= 10; ++id) {
        ASSERT_EQ(STATUS_SUCCESS, set(6, kAdd, id));
    }
    ASSERT_EQ(STATUS_SUCCESS, set(6, kRemove, 1));
    control.modes.clear();
    ASSERT_EQ(STATUS_SUCCESS, set(6, kAdd, 11));
    ASSERT_EQ(STATUS_SUCCESS, set(6, kAdd, 12));
    EXPECT_EQ((std::vector<ULONG>{0}), control.modes) << "the second newcomer finds no place";
    EXPECT_EQ(0, control.references);
}

TEST_F(VocalNodeTest, CaptureGoesThroughTheVocalEffectMixed) {
    Make();
    // Off: the block passes unchanged and undelayed.
    std::vector<SHORT> in = Capture(256), block = in;
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(block.data(), 256));
    EXPECT_EQ(in, block);
    // The local reverb at -100 dB: 7/8 of the input, 128 frames late.
    EXPECT_EQ(STATUS_SUCCESS, Set({5u, 1u, ULONG(-100 * 65536), 0u}));
    block = in;
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(block.data(), 256));
    for (ULONG n = 0; n < 256; ++n) {
        ASSERT_EQ(0, block[n]) << n;
    }
    for (ULONG n = 256; n < 512; ++n) {
        ASSERT_EQ(SHORT((LONG(in[n - 256]) * 7) >> 3), block[n]) << n;
    }
}

TEST_F(VocalNodeTest, AnEngineWithoutAVocalEffectMakesNoNode) {
    extension.engine = nullptr;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, CreateFxVocalFxNode(&node, &extension, fdo));
    EXPECT_EQ(nullptr, node);
    EXPECT_TRUE(extension.attached.empty());
}

// A capture tap that keeps what it is asked: the opens with their formats,
// the closes, and whether it was freed.
struct FakeTap : IFxCaptureTap {
    NTSTATUS Open(const WAVEFORMATEX* Format) override {
        opened.push_back(*Format);
        open = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS Close() override {
        ++closes;
        open = false;
        return STATUS_SUCCESS;
    }
    VOID Free() override { freed = true; }
    std::vector<WAVEFORMATEX> opened;
    int closes = 0;
    bool open = false;
    bool freed = false;
};

class MicNodeTest : public NodeTest {
protected:
    void Make() {
        ASSERT_EQ(STATUS_SUCCESS, CreateFxMicEffectNode(&node, &extension, fdo, tap));
        mic = static_cast<CFxMicEffectNode*>(static_cast<CFxNodeBase*>(node));
        effect = static_cast<CFxMicEffect*>(mic->Effect());
    }
    NTSTATUS SetMic(ULONG Selector, ULONG Value, ULONG Bytes = FX_MIC_REQUEST_BYTES) {
        UCHAR request[64] = {};
        std::memcpy(request, &Selector, 4);
        std::memcpy(request + 4, &Value, 4);
        return node->SetProperty(request, Bytes, nullptr);
    }
    ULONG GetMic(ULONG Selector, NTSTATUS* Status = nullptr, ULONG Bytes = FX_MIC_REQUEST_BYTES) {
        UCHAR reply[64] = {};
        std::memcpy(reply, &Selector, 4);
        const NTSTATUS status = node->GetProperty(reply, Bytes, nullptr);
        if (Status != nullptr) {
            *Status = status;
        }
        ULONG value;
        std::memcpy(&value, reply + 4, 4);
        return Selector == 0 || Selector == 2 || Selector == 5 ? reply[4] : value;
    }
    CFxMicEffectNode* mic = nullptr;
    CFxMicEffect* effect = nullptr;
    IFxCaptureTap* tap = nullptr;
};

TEST_F(MicNodeTest, NoNodeWithoutMagicVoiceSupport) {
    Store(WSTR("MagicVoiceSupport"), ULONG(0));
    FakeTap given;
    tap = &given;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, CreateFxMicEffectNode(&node, &extension, fdo, tap));
    EXPECT_EQ(nullptr, node);
    EXPECT_TRUE(extension.attached.empty());
    EXPECT_TRUE(given.freed) << "the creator takes the tap";
}

// The node's tap plays the effect while it is active on a microphone
// source; a 4-byte set suspends it (any value but 1) and reopens what a
// suspend closed (1). The node frees the tap when it goes.
TEST_F(MicNodeTest, TheTapPlaysTheEffectOnAMicrophoneAndSuspendsAndReopens) {
    FakeTap fake;
    tap = &fake;
    extension.controls[FX_NODE_RECORD_SEL] = {4, 0};
    Make();
    EXPECT_TRUE(fake.opened.empty()) << "the start's record source opens nothing";
    auto suspend = [&](ULONG value) { return node->SetProperty(&value, sizeof(value), nullptr); };
    auto source = [&](ULONG value) { return node->NotifyNodeValue(&value, nullptr, FX_NODE_RECORD_SEL); };
    struct Step {
        const char* what;
        std::function<NTSTATUS()> run;
        bool open;
        size_t opens;
    } steps[] = {
        {"echo on", [&] { return SetMic(2, 1); }, true, 1},
        {"line in", [&] { return source(2); }, false, 1},
        {"the front microphone", [&] { return source(11); }, true, 2},
        {"suspend", [&] { return suspend(0); }, false, 2},
        {"suspend again", [&] { return suspend(5); }, false, 2},
        {"reopen", [&] { return suspend(1); }, true, 3},
        {"reopen again", [&] { return suspend(1); }, true, 3},
        {"effects off", [&] { return SetMic(0, 0); }, false, 3},
        {"reopen while off", [&] { return suspend(1); }, false, 3},
        {"effects on", [&] { return SetMic(0, 1); }, true, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(STATUS_SUCCESS, step.run());
        EXPECT_EQ(step.open, fake.open);
        EXPECT_EQ(step.open, bool(mic->TapOpen()));
        EXPECT_EQ(step.opens, fake.opened.size());
    }
    const WAVEFORMATEX format = fake.opened.back();
    EXPECT_EQ(48000u, format.nSamplesPerSec);
    EXPECT_EQ(16u, format.wBitsPerSample);
    EXPECT_EQ(2u, format.nChannels);
    EXPECT_EQ(4u, format.nBlockAlign);
    extension.ReleaseAll();
    node->Release();
    node = nullptr;
    EXPECT_FALSE(fake.open);
    EXPECT_TRUE(fake.freed);
}

TEST_F(MicNodeTest, StoredSettingsDecideWhetherTheEffectRuns) {
    struct Case {
        ULONG mode, magic, echo, effectOn;
        bool active;
    } cases[] = {
        {0, 0, 0, 1, false}, {0, 0, 1, 1, true}, {1, 1, 0, 1, true}, {1, 0, 1, 1, false}, {0, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        Store(WSTR("MicEffectMode"), c.mode);
        Store(WSTR("EnableMagicVoice"), c.magic);
        Store(WSTR("EnableMicEcho"), c.echo);
        Store(WSTR("EnableMicEffect"), c.effectOn);
        Make();
        EXPECT_EQ(c.active, mic->Active() != 0) << c.mode << c.magic << c.echo << c.effectOn;
        EXPECT_EQ(c.active, effect->IsEnabled() != 0);
        extension.ReleaseAll();
        EXPECT_EQ(0u, node->Release());
        node = nullptr;
        extension.attached.clear();
    }
}

TEST_F(MicNodeTest, SelectorsStorePersistAndApplyByMode) {
    Make();
    EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{24, 1}, {12, 0}, {23, 0}}), extension.attached);
    EXPECT_EQ(STATUS_SUCCESS, SetMic(1, 0, 4));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SetMic(3, 0, 55));
    // Magic-voice mode: the echo gain is stored and persisted, not applied.
    EXPECT_EQ(STATUS_SUCCESS, SetMic(1, 1));
    EXPECT_EQ(STATUS_SUCCESS, SetMic(3, ULONG(-20 * 65536)));
    EXPECT_EQ(ULONG(-20 * 65536), Stored(WSTR("MicEchoGain"), 0u));
    EXPECT_EQ(16384u, effect->EchoGain());
    // Echo mode applies it.
    EXPECT_EQ(STATUS_SUCCESS, SetMic(1, 0));
    EXPECT_EQ(FxDbToGain(-20 * 65536) * 16, effect->EchoGain());
    EXPECT_EQ(0u, Stored(WSTR("MicEffectMode"), 9u));
    // Flags persist as one byte; echo on makes the effect run.
    EXPECT_EQ(STATUS_SUCCESS, SetMic(2, 0x100 | 1));
    EXPECT_EQ(1, Stored(WSTR("EnableMicEcho"), UCHAR(7)));
    EXPECT_TRUE(mic->Active());
    EXPECT_EQ(1u, GetMic(2));
    EXPECT_EQ(ULONG(-20 * 65536), GetMic(3));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, SetMic(7, 0));
    NTSTATUS status;
    GetMic(7, &status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
    GetMic(0, &status, 55);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    // A pending selector answers instead of the caller's.
    EXPECT_EQ(STATUS_SUCCESS, SetMic(0x80000001u, 0));
    UCHAR reply[56] = {};
    reply[0] = 3;
    ASSERT_EQ(STATUS_SUCCESS, node->GetProperty(reply, 56, nullptr));
    EXPECT_EQ(1, reply[0]);
    EXPECT_EQ(0, reply[4]);  // MicEffectMode 0
    // The reverb record.
    UCHAR request[56] = {6};
    FX_ENVIRONMENT record = g_FxVoiceReverbDefault;
    record.Room = -123;
    std::memcpy(request + 8, &record, sizeof(record));
    EXPECT_EQ(STATUS_SUCCESS, node->SetProperty(request, 56, nullptr));
    UCHAR got[56] = {6};
    ASSERT_EQ(STATUS_SUCCESS, node->GetProperty(got, 56, nullptr));
    EXPECT_EQ(0, std::memcmp(&record, got + 8, sizeof(record)));
    EXPECT_EQ(-123, Stored(WSTR("MicReverb"), FX_ENVIRONMENT{}).Room);
}

TEST_F(MicNodeTest, CaptureReachesTheEffectOnlyWhileActive) {
    Make();
    ASSERT_FALSE(mic->Active());
    std::vector<SHORT> in = Capture(256), block = in;
    // Off, the effect adds nothing: the copy stays as it was and the caller
    // is told.
    ASSERT_EQ(STATUS_UNSUCCESSFUL, node->ProcessCapture(block.data(), 256));
    EXPECT_EQ(in, block);

    // Echo on: the effect runs one block late, unmixed.
    ASSERT_EQ(STATUS_SUCCESS, SetMic(2, 1));
    block = in;
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(block.data(), 256));
    for (ULONG n = 0; n < 256; ++n) {
        ASSERT_EQ(0, block[n]) << n;
    }
    EXPECT_NE(std::vector<SHORT>(in.begin(), in.begin() + 256), std::vector<SHORT>(block.begin() + 256, block.end()));
    // Effects off altogether: nothing added again.
    ASSERT_EQ(STATUS_SUCCESS, SetMic(0, 0));
    EXPECT_FALSE(effect->IsEnabled());
    block = in;
    ASSERT_EQ(STATUS_UNSUCCESSFUL, node->ProcessCapture(block.data(), 256));
    EXPECT_EQ(in, block);
}

// A capture that stops takes its echo with it: after Reset the next
// recording begins from a silent reverberation, the echo still on.
TEST_F(MicNodeTest, AResetLeavesNoEchoOfThePreviousRecording) {
    Make();
    ASSERT_EQ(STATUS_SUCCESS, SetMic(2, 1));
    std::vector<SHORT> block = Capture(4096);
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(block.data(), 4096));
    ASSERT_NE(std::vector<SHORT>(block.size()), block) << "no echo to leave behind";

    ASSERT_EQ(STATUS_SUCCESS, node->Reset());
    EXPECT_TRUE(mic->Active());
    EXPECT_TRUE(effect->IsEnabled());
    std::vector<SHORT> silence(2 * 4096);
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(silence.data(), 4096));
    EXPECT_EQ(std::vector<SHORT>(silence.size()), silence) << "the previous recording's echo";
    block = Capture(4096);
    ASSERT_EQ(STATUS_SUCCESS, node->ProcessCapture(block.data(), 4096));
    EXPECT_NE(std::vector<SHORT>(block.size()), block) << "the echo is off after the reset";
}

// An echo whose effect cannot be built is not active: the capture, which
// adds what the effect makes to the source, is told that nothing was made
// and so does not add the source a second time.
TEST_F(MicNodeTest, AnEchoThatCannotStartAddsNothing) {
    Make();
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    const NTSTATUS status = SetMic(2, 1);
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_FALSE(effect->IsEnabled());
    EXPECT_FALSE(mic->Active());
    const std::vector<SHORT> in = Capture(256);
    std::vector<SHORT> block = in;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, node->ProcessCapture(block.data(), 256)) << "the source would be added again";
    EXPECT_EQ(in, block);

    ASSERT_EQ(STATUS_SUCCESS, SetMic(2, 1));
    EXPECT_TRUE(mic->Active());
    EXPECT_TRUE(effect->IsEnabled());
}

// The echo runs with the reverb record the node keeps and reports: when it
// starts with the driver from the stored settings, and when its switch
// turns it off and on again.
TEST_F(MicNodeTest, TheEchoRunsWithTheNodesReverbRecord) {
    const FX_ENVIRONMENT stored = {-1000, -300, 0.0f, 1.5f, 0.83f, -1800, 0.02f, -800, 0.03f, 100.0f, 100.0f, 5000.0f};
    Store(WSTR("MicReverb"), stored);
    Store(WSTR("EnableMicEcho"), ULONG(1));
    Make();
    ASSERT_TRUE(mic->Active());
    auto running = [&]() -> const FX_ENVIRONMENT& { return effect->ReverbUnit()->Record(); };
    EXPECT_EQ(0, std::memcmp(&stored, &running(), sizeof(stored))) << "at the start";
    ASSERT_EQ(STATUS_SUCCESS, SetMic(0, 0));
    ASSERT_EQ(STATUS_SUCCESS, SetMic(0, 1));
    ASSERT_TRUE(mic->Active());
    EXPECT_EQ(0, std::memcmp(&stored, &running(), sizeof(stored))) << "switched off and on";
    ASSERT_EQ(STATUS_SUCCESS, node->Reset());
    EXPECT_EQ(0, std::memcmp(&stored, &running(), sizeof(stored))) << "after a reset";
}

}  // namespace
