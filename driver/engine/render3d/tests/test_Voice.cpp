// Engine voices: format checks, mix rates, the kernels and resampling,
// channel layouts, control forwarding, the send, and failures that leave the
// voice as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <wdk/sim.h>

#include "VoiceFixture.h"
#include "wdk/testing.h"

using namespace fxtest;

namespace {

// Fixture for the voice tests: a host, a sample source and at most one current voice. Tests set
// host flags and source samples first, then call Create, then render through the host's node. A
// test that wants a second voice has to release the first and null m_Voice itself, because Create
// overwrites the pointer without releasing it.
class VoiceTest : public ::testing::Test {
protected:
    // Creates a voice over m_Source; keeps it in m_Voice.
    HRESULT Create(ULONG Mode, WAVEFORMATEXTENSIBLE Format, ULONG Is3D = 0) {
        // The source takes the channel count and width of the requested format, so the samples it
        // serves match what the voice was told to expect.
        m_Source.channels = Format.Format.nChannels;
        m_Source.bits = Format.Format.wBitsPerSample;
        PUNKNOWN out = NULL;
        const HRESULT status = FxCreateVoice(&m_Host, Mode, &out, &m_Source, &Format.Format, Is3D, 0);
        // On failure out stays NULL and so does m_Voice, which lets tests compare the pointer with
        // the status and lets TearDown skip the release.
        m_Voice = out != NULL ? AsVoice(out) : NULL;
        return status;
    }
    // Releases the voice before looking at the host, so a voice still listed, a slot still held or
    // an unbalanced update counter fails the test that caused it.
    void TearDown() override {
        if (m_Voice != NULL) {
            m_Voice->Release();
        }
        EXPECT_TRUE(m_Host.voices.empty());
        EXPECT_EQ(0, m_Host.slotsInUse);
        EXPECT_EQ(0, m_Host.updateCounter);
    }
    // Renders one block for a voice with a single output plane: the buffer itself is passed, where
    // multichannel voices get an array of plane pointers. The -99 fill makes frames the voice did
    // not write stand out.
    std::vector<FLOAT> Mono(ULONG Frames) {
        std::vector<FLOAT> out(Frames, -99.0f);
        m_Host.node->ProcessBlock(out.data(), Frames, NULL);
        return out;
    }

    TestHost m_Host;
    TestSource m_Source{1, 16};
    CFxVoice* m_Voice = NULL;
};

TEST_F(VoiceTest, CreatorsAcceptOnlyTheirFormats) {
    struct Case {
        // Initialisers follow this order, with the expected status last. The same width can pass
        // or fail by kind: one channel of 24 bits is refused with is3D 1 and accepted with is3D 0.
        ULONG mode, channels, bits, is3D, mask;
        HRESULT expected;
    } cases[] = {
        {FX_VOICE_MODE_3D, 1, 16, 1, 0, 0},
        {FX_VOICE_MODE_3D, 2, 8, 1, 0, 0},
        {FX_VOICE_MODE_3D, 1, 24, 1, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 4, 16, 1, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 1, 24, 0, 0, 0},
        {FX_VOICE_MODE_3D, 1, 12, 0, 0, FXERR_RENDERER_REFUSED},
        // 8-bit multichannel in a direct layout has no kernel.
        {FX_VOICE_MODE_3D, 4, 8, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 6, 8, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 7, 8, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 8, 8, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_3D, 4, 8, 0, 0x107, 0},  // remapped: accepted, renders nothing
        {FX_VOICE_MODE_3D, 4, 16, 0, 0x603, 0},
        {FX_VOICE_MODE_3D, 9, 16, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_MULTICHANNEL, 6, 16, 0, 0, 0},
        {FX_VOICE_MODE_MULTICHANNEL, 8, 32, 0, 0, 0},
        {FX_VOICE_MODE_MULTICHANNEL, 7, 16, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_MULTICHANNEL, 6, 8, 0, 0, FXERR_RENDERER_REFUSED},
        {FX_VOICE_MODE_STEREO, 2, 24, 0, 0, 0},
        {FX_VOICE_MODE_STEREO, 3, 16, 0, 0, FXERR_RENDERER_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.channels << "ch " << c.bits << "b 3D " << c.is3D);
        EXPECT_EQ(c.expected, Create(c.mode, MakeFormat(c.channels, c.bits, 44100, c.mask), c.is3D));
        // A refused creation must hand back no object, and an accepted one must hand back a voice.
        EXPECT_EQ(c.expected == 0, m_Voice != NULL);
        if (m_Voice != NULL) {
            m_Voice->Release();
            m_Voice = NULL;
        }
        EXPECT_TRUE(m_Host.voices.empty());
    }
}

// The mix rate is the next engine rate at or above the source rate, then capped. 11025 stays,
// while 11026 goes up to 22050. A 3D voice stops at 44100, so 48000 gives 44100. The rate class
// caps the others: class 4 at 48000, class 5 at 96000, and class 6 lets 192000 through.
TEST_F(VoiceTest, MixRateFollowsFrequencyKindAndRateClass) {
    struct Case {
        ULONG rate, is3D, rateClass, mix;
    } cases[] = {
        {8000, 0, 6, 11025},   {11025, 0, 6, 11025},   {11026, 0, 6, 22050}, {32000, 0, 6, 44100},
        {48000, 1, 6, 44100},  {48000, 0, 6, 48000},   {96000, 0, 4, 48000}, {96000, 0, 5, 96000},
        {192000, 0, 5, 96000}, {192000, 0, 6, 192000}, {44100, 0, 4, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " 3D " << c.is3D << " class " << c.rateClass);
        // Set before Create, since the mix rate is read straight after creation with no block
        // rendered in between.
        m_Host.params.RateCode = c.rateClass;
        ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, c.rate), c.is3D));
        EXPECT_EQ(c.mix, m_Voice->RenderFormat().Format.nSamplesPerSec);
        m_Voice->Release();
        m_Voice = NULL;
    }
}

// Output is on the 16-bit scale whatever the source width. 8-bit samples are unsigned around 128,
// so 129 gives (129 - 128) * 256 = 256 and 0 gives -32768. 24-bit samples are divided by 256 after
// sign extension, so 0xFFFF00 is -256 and gives -1. 32-bit samples are divided by 65536.
TEST_F(VoiceTest, StraightCopyConvertsEachWidthToTheSixteenBitScale) {
    struct Case {
        ULONG bits;
        LONG sample;
        FLOAT expected;
    } cases[] = {
        {16, 1000, 1000.0f}, {16, -32768, -32768.0f}, {8, 129, 256.0f},      {8, 0, -32768.0f},
        {32, 65536, 1.0f},   {24, 0x000100, 1.0f},    {24, 0xFFFF00, -1.0f}, {32, -65536 * 3, -3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits " << c.sample);
        m_Source.samples.assign(64, c.sample);
        // The source is shared by the cases, so its read position goes back to the start for each
        // new voice.
        m_Source.position = 0;
        ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, c.bits, 44100)));
        // The comma operator renders a block first and then reads the step. 0x10000 is 1.0 in
        // 16.16, meaning one source frame per output frame and no interpolation. The values are
        // then checked on the second block.
        EXPECT_EQ(0x10000u, (Mono(32), m_Voice->Step()));
        const std::vector<FLOAT> out = Mono(32);
        EXPECT_EQ(c.expected, out[0]);
        EXPECT_EQ(c.expected, out[31]);
        m_Voice->Release();
        m_Voice = NULL;
    }
}

TEST_F(VoiceTest, StereoGivesLeftRightAndMid) {
    m_Source.samples = {100, 300, -5, 7};
    ASSERT_EQ(0, Create(FX_VOICE_MODE_STEREO, MakeFormat(2, 16, 44100)));
    FLOAT mid[4], left[4], right[4];
    // The buffers are passed as mid, left, right. Mid is the average of the pair: (100 + 300) / 2
    // = 200 for the first frame and (-5 + 7) / 2 = 1 for the second.
    m_Host.node->ProcessStereoBlock(mid, left, right, 2);
    EXPECT_EQ(100.0f, left[0]);
    EXPECT_EQ(300.0f, right[0]);
    EXPECT_EQ(200.0f, mid[0]);
    EXPECT_EQ(1.0f, mid[1]);
}

// Linear interpolation in 16.16 fixed point, with the phase carried across
// blocks: two blocks equal one long block, and the integer rounding
// truncates toward zero.
TEST_F(VoiceTest, ResamplingCarriesThePhaseAcrossBlocks) {
    for (LONG i = 0; i < 400; ++i) {
        // The alternating sign makes neighbours differ strongly and gives negative results, where
        // truncating toward zero and rounding down disagree.
        m_Source.samples.push_back((i % 2 == 0 ? 1 : -1) * (i * 37 % 1000));
    }
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, 44100)));
    m_Voice->SetFrequency(33075);  // step 0.75
    // 99 frames at 0.75 end at source position 74.25. The second block has to start from that
    // quarter frame; a phase reset at the block border would shift its samples.
    std::vector<FLOAT> out = Mono(99);
    const std::vector<FLOAT> second = Mono(77);
    out.insert(out.end(), second.begin(), second.end());
    EXPECT_EQ(0xC000u, m_Voice->Step());
    for (ULONG n = 0; n < out.size(); ++n) {
        // Recomputes the position from the start for each frame, as if there were one long block.
        // For n = 1 the position is 0xC000, so i = 0 and f = 49152, and the samples 0 and -37 give
        // -27.75, which becomes -27. Rounding down would give -28.
        const ULONG position = n * 0xC000;
        const LONG i = LONG(position >> 16), f = LONG(position & 0xFFFF);
        const LONG expected = (m_Source.samples[i + 1] * f + m_Source.samples[i] * (65536 - f)) / 65536;
        ASSERT_EQ(FLOAT(expected), out[n]) << n;
    }
}

TEST_F(VoiceTest, StepIsHeldAtTenAndAtTheEngineMaximumRate) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, 11025)));
    // Asks for a step of 12, above the limit of ten. The step is read only after a block has been
    // rendered.
    m_Voice->SetFrequency(11025 * 12);  // the mix rate stays 11025 until the next Prepare
    Mono(16);
    EXPECT_EQ(FX_VOICE_MAX_STEP, m_Voice->Step());
    m_Voice->Release();
    m_Voice = NULL;
    // 192000 Hz voices at class 4 mix at 48000: the step may not pass 4.0.
    m_Host.params.RateCode = 4;
    ASSERT_EQ(0, Create(FX_VOICE_MODE_STEREO, MakeFormat(1, 16, 192000)));
    // 400000 / 48000 would be about 8.3, which is under the limit of ten, so this half shows the
    // second limit on its own: 192000 / 48000 = 4.0, or 0x40000.
    m_Voice->SetFrequency(400000);
    Mono(16);
    EXPECT_EQ(0x40000u, m_Voice->Step());
}

// Multichannel layouts: each source channel is its index times 100 plus
// one, so every plane shows which channels reached it.
struct LayoutCase {
    // The size of planes is itself an expectation: it must equal the channel count of the voice's
    // render format.
    ULONG channels, mask, outputChannels;
    std::vector<FLOAT> planes;  // NAN: left untouched
};

class VoiceLayoutTest : public VoiceTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(VoiceLayoutTest, PlanesReceiveTheirChannels) {
    const LayoutCase& c = GetParam();
    for (int frame = 0; frame < 40; ++frame) {
        for (ULONG ch = 0; ch < c.channels; ++ch) {
            // Interleaved frames with constant channels: channel 0 is 1, channel 1 is 101, channel
            // 2 is 201. As the input never changes, one output frame is enough to identify the
            // sources of a plane.
            m_Source.samples.push_back(LONG(ch * 100 + 1));
        }
    }
    // The output width has to be in place before Create, because it takes part in choosing the
    // planes: eight source channels give eight planes or six depending on it.
    m_Host.outputChannels = c.outputChannels;
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(c.channels, 16, 44100, c.mask)));
    const ULONG planeCount = m_Voice->RenderFormat().Format.nChannels;
    // Must stop the test on a mismatch, since the loop below indexes the expected planes up to
    // planeCount.
    ASSERT_EQ(c.planes.size(), planeCount);
    // Filled with NAN so that a plane the voice skipped can be told from one it wrote silence to.
    std::vector<std::vector<FLOAT>> buffers(planeCount, std::vector<FLOAT>(8, NAN));
    std::vector<FLOAT*> planes;
    for (auto& b : buffers) {
        planes.push_back(b.data());
    }
    m_Host.node->ProcessBlock(planes.data(), 8, NULL);
    for (ULONG p = 0; p < planeCount; ++p) {
        // NAN does not compare equal to itself, so untouched planes need isnan. The other planes
        // get a small tolerance for the folded sums.
        if (std::isnan(c.planes[p])) {
            EXPECT_TRUE(std::isnan(buffers[p][3])) << "plane " << p;
        } else {
            EXPECT_NEAR(c.planes[p], buffers[p][3], 1e-3) << "plane " << p;
        }
    }
}

// Marks a plane that must keep its fill. In the fold of eight channels to six planes, plane 2 is
// 0.424 * 601 + 0.369304 * 401 + 0.20776 * 501, about 507.003. The halved back centre is 301 / 2
// cut to 150, not 150.5.
const FLOAT kUntouched = NAN;
INSTANTIATE_TEST_SUITE_P(
    Layouts, VoiceLayoutTest,
    ::testing::Values(LayoutCase{4, 0, 8, {1, 101, 201, 301}}, LayoutCase{6, 0, 8, {1, 101, 401, 501, 201, 301}},
                      LayoutCase{8, 0, 8, {1, 101, 401, 501, 201, 301, 601, 701}},
                      // 7 channels take 8 planes, channel 6 on both second surrounds.
                      LayoutCase{7, 0, 8, {1, 101, 401, 501, 201, 301, 601, 601}},
                      // Six planes: channels 4-7 fold into the surround pair.
                      LayoutCase{8,
                                 0,
                                 6,
                                 {1, 101, 0.424f * 601 + 0.369304f * 401 + 0.20776f * 501,
                                  0.424f * 701 + 0.369304f * 501 + 0.20776f * 401, 201, 301}},
                      LayoutCase{7,
                                 0,
                                 6,
                                 {1, 101, 0.424f * 401 + (0.369304f + 0.20776f) * 601,
                                  0.424f * 501 + (0.369304f + 0.20776f) * 601, 201, 301}},
                      // Front left, right, centre and back centre: the back centre has no
                      // plane and lands at half level in both surrounds.
                      LayoutCase{4, 0x107, 8, {1, 101, 150, 150, 201, kUntouched}},
                      // Three channels: channel 2 keeps the default entry and takes the centre.
                      LayoutCase{3, 0, 8, {1, kUntouched, kUntouched, kUntouched, 201, kUntouched}},
                      LayoutCase{5, 0x60B, 8, {1, 101, 301, 401, kUntouched, 201}},
                      // Four planes on a four-channel output: no writes past the record.
                      LayoutCase{6, 0, 4, {1, 101, 401, 501}}));

TEST_F(VoiceTest, EightBitRemappedVoicesRenderNothing) {
    m_Source.samples.assign(64, 200);
    // Four 8-bit channels are refused with mask 0 but accepted with this mask, which spreads them
    // over six planes.
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(4, 8, 44100, 0x107)));
    std::vector<std::vector<FLOAT>> buffers(6, std::vector<FLOAT>(8, NAN));
    FLOAT* planes[6];
    for (int p = 0; p < 6; ++p) {
        planes[p] = buffers[p].data();
    }
    m_Host.node->ProcessBlock(planes, 8, NULL);
    for (const auto& b : buffers) {
        // Nothing is written, not even zeros, so the caller's buffer contents stay as they were.
        EXPECT_TRUE(std::isnan(b[0]));
    }
}

TEST_F(VoiceTest, ChannelVolumesAreNeverZeroAndSevenChannelsAreRemapped) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(7, 16, 44100)));
    m_Host.log.clear();
    // Channel -1 addresses the whole voice. It reaches the sink as a single call still carrying
    // -1, with the volume 0 raised to 1, and sets the gain of the seven channels.
    m_Voice->SetChannelVolume(-1, 0);
    for (ULONG c = 0; c < 7; ++c) {
        EXPECT_EQ(1u, m_Voice->Gain(c));
    }
    // On a seven-channel voice source channels 4 and 5 go to sink channels 6 and 7, and channel 6
    // goes to both 4 and 5. Channel 2 keeps its number. That is why four calls give five log
    // entries.
    m_Voice->SetChannelVolume(4, 10);
    m_Voice->SetChannelVolume(5, 11);
    m_Voice->SetChannelVolume(6, 12);
    m_Voice->SetChannelVolume(2, 13);
    const std::vector<std::string> expected = {"SetChannelVolume -1 1", "SetChannelVolume 6 10",
                                               "SetChannelVolume 7 11", "SetChannelVolume 4 12",
                                               "SetChannelVolume 5 12", "SetChannelVolume 2 13"};
    EXPECT_EQ(expected, m_Host.log);
    EXPECT_EQ(E_INVALIDARG, m_Voice->SetChannelVolume(8, 5));
}

TEST_F(VoiceTest, InterfacesAnswerByIdentifier) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_STEREO, MakeFormat(2, 16, 44100)));
    // props starts non-null so that the check below proves a failed query clears the pointer.
    PVOID a = NULL, b = NULL, c = NULL, format = NULL, props = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(0, m_Voice->QueryInterface(IID_IUnknown, &a));
    EXPECT_EQ(0, m_Voice->QueryInterface(IID_IFxAudioSink, &b));
    EXPECT_EQ(0, m_Voice->QueryInterface(IID_IFxVoice, &c));
    EXPECT_EQ(0, m_Voice->QueryInterface(IID_IFxVoiceFormat, &format));
    EXPECT_EQ(E_NOINTERFACE, m_Voice->QueryInterface(IID_IFxVoiceProperties, &props));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // The format interface is a separate base of the voice, so its pointer is compared through a
    // cast, while the other three answers share one address.
    EXPECT_EQ(static_cast<IFxVoiceFormat*>(m_Voice), format);
    EXPECT_EQ(nullptr, props);
    for (PVOID p : {a, b, c, format}) {
        // Gives back the reference taken by each successful query; otherwise the release in
        // TearDown would not destroy the voice.
        static_cast<IUnknown*>(p)->Release();
    }
}

TEST_F(VoiceTest, PlayAndStopBracketTheSinkAndCentreA3DVoice) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, 22050), 1));
    // Passes only when the source's consumer is this voice: the right side is then the sink's own
    // address, and null otherwise.
    EXPECT_EQ(&m_Host.sink, static_cast<IFxVoice*>(m_Source.consumer) == m_Voice ? &m_Host.sink : nullptr);
    m_Host.log.clear();
    EXPECT_EQ(0, m_Voice->Start());
    // Start and Stop are each called twice, but the log holds one Play and one Stop, so the
    // repeated calls succeed without reaching the sink. The 3D position goes out before Play.
    EXPECT_EQ(0, m_Voice->Start());
    EXPECT_EQ(FX_VOICE_STATUS_RUNNING, m_Voice->Status());
    m_Voice->Write();
    EXPECT_EQ(0, m_Voice->Stop(1));
    EXPECT_EQ(0, m_Voice->Stop(1));
    EXPECT_EQ(FX_VOICE_STATUS_IDLE, m_Voice->Status());
    const std::vector<std::string> expected = {"SetPosition3D 0 0 0 0 65535 65535 65535 0", "Play", "Refresh", "Stop"};
    EXPECT_EQ(expected, m_Host.log);
    // The unsigned suffix matters: 65535 * 65535 + 1 = 4294836226 fits 32 unsigned bits but would
    // overflow a signed int.
    EXPECT_EQ(65535u * 65535u + 1u, m_Voice->PriorityLevel());
}

TEST_F(VoiceTest, PlayWithoutResourcesFailsByKind) {
    m_Host.flags = 0x100;  // no resources before Play
    ASSERT_EQ(0, Create(FX_VOICE_MODE_STEREO, MakeFormat(2, 16, 44100)));
    EXPECT_FALSE(m_Voice->HasSink());
    // Slots are refused only once the voice exists, so the failure comes from Start and not from
    // creation. The 2D voice answers E_FAIL, the 3D voice below FXERR_RENDERER_REFUSED.
    m_Host.refuseSlots = TRUE;
    EXPECT_EQ(E_FAIL, m_Voice->Start());
    m_Voice->Release();
    m_Voice = NULL;
    m_Host.refuseSlots = FALSE;
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, 44100), 1));
    m_Host.refuseSlots = TRUE;
    EXPECT_EQ(FXERR_RENDERER_REFUSED, m_Voice->Start());
    EXPECT_EQ(FX_VOICE_STATUS_NO_RESOURCES, m_Voice->Status());
    // A failed Start changes the status but leaves the play state at created.
    EXPECT_EQ(FX_VOICE_CREATED, m_Voice->PlayState());
}

TEST_F(VoiceTest, PositionAfterTheEngineStoppedTheVoice) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_STEREO, MakeFormat(2, 16, 44100)));
    m_Voice->Start();
    m_Host.sink.position = 441;
    ULONG bytes = 0;
    EXPECT_EQ(0, m_Voice->GetQueued(&bytes));
    // A frame of two 16-bit channels is 4 bytes, so sink position 441 reads as 1764 bytes.
    EXPECT_EQ(4u * 441, bytes);
    m_Voice->ForceStop();
    m_Voice->Close();
    // The byte count is filled in even with this status: it reports the FIFO size, 4 * 1040 =
    // 4160.
    EXPECT_EQ(E_NOTIMPL, m_Voice->GetQueued(&bytes));
    EXPECT_EQ(m_Voice->FifoBytes(), bytes);
    EXPECT_EQ(4u * (1024 + 16), bytes);  // ten blocks, held to the engine's maximum rate
}

TEST_F(VoiceTest, SetFormatRefusesAPlayingVoiceAndKernelLessFormats) {
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(2, 16, 44100)));
    m_Voice->Start();
    WAVEFORMATEXTENSIBLE mono = MakeFormat(1, 16, 22050);
    EXPECT_EQ(FXERR_VOICE_PLAYING, m_Voice->SetFormat(&mono.Format));
    EXPECT_EQ(2u, m_Voice->SourceFormat().Format.nChannels);
    m_Voice->Stop(1);
    WAVEFORMATEXTENSIBLE eight = MakeFormat(6, 8, 44100);
    // Six 8-bit channels have no kernel. The refusal must come without losing the old format or
    // the sink, which the next two checks confirm.
    EXPECT_EQ(FXERR_RENDERER_REFUSED, m_Voice->SetFormat(&eight.Format));
    EXPECT_EQ(2u, m_Voice->SourceFormat().Format.nChannels);
    EXPECT_TRUE(m_Voice->HasSink());
    EXPECT_EQ(0, m_Voice->SetFormat(&mono.Format));
    EXPECT_EQ(22050u, m_Voice->RenderFormat().Format.nSamplesPerSec);
    EXPECT_TRUE(m_Voice->HasSink());
    // The format change must not leave the old slot taken beside the new one.
    EXPECT_EQ(1, m_Host.slotsInUse);
}

TEST_F(VoiceTest, EveryPoolFailureAnswersOutOfMemoryAndLeavesNoPool) {
    const ULONG baseline = wdk::testing::OutstandingPoolBlocks();
    m_Host.environment = FX_ENV_GLOBAL;  // a 2D send: the mix buffer and the send
    ULONG allowed = 0;
    // Lets the first allowed allocations through and fails the rest, adding one per round until
    // creation succeeds. The final value of allowed is therefore the number of allocations a
    // creation needs.
    for (;; ++allowed) {
        ULONG calls = 0;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
        const HRESULT status = Create(FX_VOICE_MODE_3D, MakeFormat(4, 16, 44100));
        // The filter refers to the local calls, so it has to be removed before the round ends.
        wdk::SetPoolAllocationFilter(nullptr);
        if (status == 0) {
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, status) << allowed;
        EXPECT_EQ(baseline, wdk::testing::OutstandingPoolBlocks()) << allowed;
        // Bounds the loop in case creation keeps failing.
        ASSERT_LT(allowed, 20u);
    }
    EXPECT_EQ(3u, allowed);  // the voice, the send's mix buffer, the FIFO
    // Play without memory for the resources: a 2D voice answers E_FAIL and
    // stays as it was.
    m_Voice->Close();
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    EXPECT_EQ(E_FAIL, m_Voice->Start());
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(FX_VOICE_CREATED, m_Voice->PlayState());
    EXPECT_FALSE(m_Voice->HasSink());
    // With memory back, the same voice starts, so the failed attempt did no lasting harm.
    EXPECT_EQ(0, m_Voice->Start());
}

TEST_F(VoiceTest, AFailedSendSetUpPlaysWithoutTheSend) {
    m_Host.environment = FX_ENV_GLOBAL;
    m_Host.sendSetUpFails = TRUE;
    m_Source.samples.assign(64, 1000);
    ASSERT_EQ(0, Create(FX_VOICE_MODE_3D, MakeFormat(1, 16, 44100)));
    // The send object was created even though its set-up fails, and creation of the voice still
    // succeeds. The voice then renders normally while the send voice gets no start and no block,
    // and nothing is bound.
    ASSERT_NE(nullptr, m_Host.sendObject);
    EXPECT_EQ(0, m_Voice->Start());
    Mono(32);
    EXPECT_TRUE(m_Host.sendVoice.blocks.empty());
    EXPECT_EQ(0, m_Host.sendVoice.starts);
    EXPECT_EQ(nullptr, m_Host.sendObject->bound);
}

// An 8-channel voice on a six-channel output: the send's mono mix reads the
// five planes that exist (the record has no planes 6 and 7).
TEST_F(VoiceTest, SendMonoMixUsesOnlyPlanesThatExist) {
    m_Host.environment = FX_ENV_GLOBAL;
    m_Host.outputChannels = 6;
    for (int frame = 0; frame < 200; ++frame) {
        for (LONG ch = 0; ch < 8; ++ch) {
            // Powers of two, from 1 for channel 0 to 128 for channel 7, keep the contributions of
            // the channels apart.
            m_Source.samples.push_back(1 << ch);
        }
    }
    ASSERT_EQ(0, Create(FX_VOICE_MODE_MULTICHANNEL, MakeFormat(8, 16, 44100)));
    EXPECT_EQ(44100u, m_Host.sendRate);
    std::vector<std::vector<FLOAT>> buffers(6, std::vector<FLOAT>(128));
    FLOAT* planes[6];
    for (int p = 0; p < 6; ++p) {
        planes[p] = buffers[p].data();
    }
    m_Voice->Start();
    m_Host.node->ProcessBlock(planes, 128, NULL);
    ASSERT_EQ(1u, m_Host.sendVoice.blocks.size());
    // Built from the planes just rendered, so it holds whatever the fold weights are. Planes 0 to
    // 4 are summed and scaled by 0.25; plane 5 is left out.
    const FLOAT expected = (buffers[0][5] + buffers[1][5] + buffers[2][5] + buffers[3][5] + buffers[4][5]) * 0.25f;
    EXPECT_FLOAT_EQ(expected, m_Host.sendVoice.blocks[0][5]);
    EXPECT_EQ(1, m_Host.sendObject->refreshes);
}

}  // namespace
