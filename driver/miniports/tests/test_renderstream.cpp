// The analog render stream against a recording engine voice: buffer sizes,
// the voice each buffer mode asks for, run/pause/stop, the pull reads, the
// volume fan-out and its clamps, the 3D requests and what the stream gives
// back to its owner when it goes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "engine_standin.h"
#include "pooltag.h"
#include "renderstream.h"
#include "wavestream.h"

namespace {

// The frame size is worked out in bits and then divided by 8, so 2 channels of 24 bits give 48 / 8
// = 6 bytes, and at 96000 Hz 576000 bytes a second. The division drops any remainder.
WAVEFORMATEX Pcm(ULONG rate, USHORT channels, USHORT bits) {
    return {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, USHORT(channels * bits / 8), bits, 0};
}

// A voice that records what the stream asks of it.
class TestVoice : public IFxVoice, public IFxVoiceFormat, public IFxVoiceProperties {
public:
    explicit TestVoice(IRenderPullSource* Source) : source(Source) {}
    // The 3D properties interface is given out only when the voice was created with Is3D set, so a
    // property request that reaches Get() or Set() also shows that the stream asked for a 3D
    // voice. A refused query clears the pointer and adds no reference.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (IsEqualGUIDAligned(Iid, IID_IFxVoice)) {
            *Object = static_cast<IFxVoice*>(this);
        } else if (IsEqualGUIDAligned(Iid, IID_IFxVoiceFormat)) {
            *Object = static_cast<IFxVoiceFormat*>(this);
        } else if (IsEqualGUIDAligned(Iid, IID_IFxVoiceProperties) && is3D) {
            *Object = static_cast<IFxVoiceProperties*>(this);
        } else {
            *Object = nullptr;
            return E_NOINTERFACE;
        }
        ++references;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references); }
    // Counts down but never deletes. VoiceEngine owns the object, so a test can still read the
    // counters after the stream has dropped its last reference.
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--references); }
    STDMETHODIMP_(NTSTATUS) Start() override {
        ++plays;
        return playResult;
    }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override {
        stops.push_back(Flags);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Write() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFrequency(ULONG Rate) override {
        frequency = Rate;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return FALSE; }
    STDMETHODIMP_(NTSTATUS) SetChannelVolume(LONG Channel, ULONG Value) override {
        gains[Channel] = Value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(HRESULT) SetFormat(PWAVEFORMATEX Format) override {
        formatCalls++;
        return formatResult;
    }
    STDMETHODIMP_(HRESULT)
    Get(const FX_VOICE_PROPERTY_REQUEST* Request, PVOID, ULONG, PVOID Value, ULONG ValueSize,
        PULONG Returned) override {
        last = *Request;
        // Item 0 stands for the whole record. The caller must offer 64 bytes and have written 64
        // into the first word beforehand, otherwise the request fails; this is what makes the
        // tests notice a stream that forgets the size word.
        if (Request->Id == 0) {
            if (ValueSize < sizeof(all) || *static_cast<PULONG>(Value) != 64) {
                return E_INVALIDARG;
            }
            std::memcpy(Value, all, sizeof(all));
            *Returned = sizeof(all);
        } else {
            // Other items succeed for whatever id and size arrive, so when a test sees such a
            // request refused, the refusal came from the stream and not from here.
            std::memset(Value, 0x5A, ValueSize);
            *Returned = ValueSize;
        }
        return 0;
    }
    STDMETHODIMP_(HRESULT)
    Set(const FX_VOICE_PROPERTY_REQUEST* Request, PVOID, ULONG, PVOID Value, ULONG ValueSize) override {
        last = *Request;
        setBytes.assign(static_cast<PUCHAR>(Value), static_cast<PUCHAR>(Value) + ValueSize);
        return 0;
    }
    STDMETHODIMP_(HRESULT) QuerySupport(REFGUID Set, ULONG Id, PULONG Support) override {
        // Remembers which property set the stream named, so a test can check that the kernel
        // streaming set was translated before the voice was asked. The answer is always read
        // access only.
        supportSet = Set;
        *Support = FX_VOICE_PROPERTY_GET;
        return 0;
    }

    IRenderPullSource* source;
    LONG references = 1;
    int plays = 0;
    std::vector<ULONG> stops;
    NTSTATUS playResult = STATUS_SUCCESS;
    ULONG frequency = 0;
    ULONG gains[8] = {};
    int formatCalls = 0;
    HRESULT formatResult = 0;
    BOOL is3D = FALSE;
    ULONG all[16] = {64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    FX_VOICE_PROPERTY_REQUEST last{};
    std::vector<UCHAR> setBytes;
    GUID supportSet{};
};

// Hands out one voice, which registers itself as the stream's consumer as
// the engine's voices do; logs which creator was asked.
class VoiceEngine : public EngineStandIn {
public:
    // The creator's name is logged before the refusal is considered, so refused attempts show up
    // in the call list too. A successful call replaces the previous voice and destroys it, which
    // leaves pointers from an earlier Voice() dangling.
    HRESULT Make(const char* creator, PUNKNOWN* out, IRenderPullSource* source, ULONG is3D) {
        calls.push_back(creator);
        // Each refusal is used up by one call: with refusals at 1 the first request fails and the
        // next one gets a voice.
        if (refusals > 0) {
            --refusals;
            return FXERR_RENDERER_REFUSED;
        }
        voice = std::make_unique<TestVoice>(source);
        voice->is3D = is3D != 0;
        *out = static_cast<IFxVoice*>(voice.get());
        // The consumer is registered while the creator call is still in progress, so the stream
        // has to accept SetConsumer() before it has received the voice pointer. The stream's
        // consumer reference comes on top of the one the voice is born with.
        source->SetConsumer(voice.get());
        return 0;
    }
    STDMETHODIMP_(HRESULT)
    CreateVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX, ULONG Is3D, ULONG_PTR) override {
        return Make("voice", Voice, Source, Is3D);
    }
    STDMETHODIMP_(HRESULT)
    CreateMultichannelVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX, ULONG_PTR) override {
        return Make("multichannel", Voice, Source, 0);
    }
    STDMETHODIMP_(HRESULT) CreateMixTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX) override {
        return Make("tap", Tap, Source, 0);
    }
    // Logs the attempt and fails, which forces a direct stream onto its fallback through
    // CreateVoice().
    STDMETHODIMP_(HRESULT) CreateDirectOutput(PUNKNOWN* Output, IRenderPullSource*, PWAVEFORMATEX) override {
        calls.push_back("direct");
        return E_NOTIMPL;
    }
    std::unique_ptr<TestVoice> voice;
    std::vector<std::string> calls;
    int refusals = 0;
};

// Keeps the Room value of the last environment and the flags of each call in order. The record is
// only borrowed for the call, so the value is copied out. Reference counts are constants here and
// tell a test nothing.
class TestReverb : public IFxGlobalReverb {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(HRESULT) SetEnvironment(const FX_ENVIRONMENT* Record, ULONG Flags) override {
        room = Record->Room;
        flags.push_back(Flags);
        return 0;
    }
    STDMETHODIMP_(HRESULT) SetReverbValues(ULONG, ULONG) override { return E_NOTIMPL; }
    LONG room = 0;
    std::vector<ULONG> flags;
};

// Stands in for the miniport behind the stream. The counters take signed deltas, so a stream that
// cleans up after itself brings them back to zero, and the reference count back to its starting 1.
class TestOwner : public IRenderStreamOwner, public IUnknown {
public:
    TestOwner() { KeInitializeMutex(&mutex, 0); }
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--references); }

    PUNKNOWN OwnerUnknown() override { return this; }
    PDEVICE_OBJECT OwnerDevice() override { return device; }
    PKMUTEX OwnerMutex() override { return &mutex; }
    IFxEngine* OwnerEngine() override { return &engine; }
    IFxGlobalReverb* OwnerGlobalReverb() override { return &reverb; }
    ULONG OwnerEngineRate() override { return 48000; }
    // Accepts whatever it is given and takes the wave format to lie directly behind the
    // KSDATAFORMAT header, so callers must lay the two out back to back.
    NTSTATUS OwnerValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override {
        *WaveFormat = reinterpret_cast<PWAVEFORMATEX>(DataFormat + 1);
        return STATUS_SUCCESS;
    }
    VOID CountStream(ULONG Mode, LONG Delta) override { streams += Delta; }
    VOID ReleaseEngineUse() override {
        // The stream gives its engine use back while it holds the mutex.
        LARGE_INTEGER noWait{};
        // The zero timeout makes the wait return at once if another thread owns the mutex, instead
        // of blocking the test. A kernel mutex can be taken again by the thread that already owns
        // it, and each such take needs its own release, hence the KeReleaseMutex below.
        engineReleasedHeld = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS;
        if (engineReleasedHeld) {
            KeReleaseMutex(&mutex, FALSE);
        }
        ++engineReleases;
    }
    VOID CountContentRights(LONG CopyProtect, LONG DigitalOutputDisable) override {
        copyProtected += CopyProtect;
        digitalDisabled += DigitalOutputDisable;
    }
    VOID NotifyStreamFormat(ULONG Announce, const WAVEFORMATEX* Format) override { announcements.push_back(Announce); }

    PDEVICE_OBJECT device = nullptr;
    KMUTEX mutex;
    VoiceEngine engine;
    TestReverb reverb;
    LONG references = 1;
    LONG streams = 0;
    int engineReleases = 0;
    bool engineReleasedHeld = false;
    LONG copyProtected = 0;
    LONG digitalDisabled = 0;
    std::vector<ULONG> announcements;
};

class RenderStreamTest : public DriverTest {
protected:
    void SetUp() override {
        AddCard();
        owner.device = fdo;
    }
    // The stream goes first, because its destructor still calls into the owner and the driver
    // environment that the base class takes down.
    void TearDown() override {
        Destroy();
        DriverTest::TearDown();
    }

    // Takes the reference that Destroy() gives back. The stream is kept even when Init() fails, so
    // a failed Make() needs a Destroy() as well, and a second Make() without one would lose the
    // first stream. The format is a local copy whose address is good only until Make() returns.
    NTSTATUS Make(WAVEFORMATEX format, ULONG mode = RENDER_STREAM_PIN, ULONG pin = 0) {
        stream = new (NonPagedPool, PoolTag("NewS")) CRenderStream(nullptr);
        stream->NonDelegatingAddRef();
        return stream->Init(&owner, pin, &format, TRUE, mode);
    }
    void Destroy() {
        if (stream != nullptr) {
            stream->NonDelegatingRelease();
            stream = nullptr;
        }
    }
    // Null until the engine has handed out a voice. After Destroy() it still returns the last one,
    // since the engine keeps it until the next is made.
    TestVoice* Voice() { return owner.engine.voice.get(); }
    // The DMA channel the port is handed; the stream holds it.
    PDMACHANNEL Channel() {
        PDMACHANNEL channel = nullptr;
        EXPECT_EQ(stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel)),
                  STATUS_SUCCESS);
        // The reference from the query is dropped right away, so tests can use the result inline
        // without releasing it. The pointer is therefore borrowed and must not be used after
        // Destroy().
        channel->Release();
        return channel;
    }

    // A property request on the stream for one item.
    struct Property {
        PCPROPERTY_ITEM item{};
        PCPROPERTY_REQUEST request{};
        ULONG instance = 0;
        // The request points at the item and instance inside this same object, so it must stay
        // where it was built: a copy would still point into the original. Tests change
        // request.ValueSize or request.Verb between calls to reuse one object.
        Property(const GUID* set, ULONG id, ULONG verb, PVOID value, ULONG size) {
            item = {set, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, nullptr};
            request.PropertyItem = &item;
            request.Verb = verb;
            request.Instance = &instance;
            request.InstanceSize = sizeof(instance);
            request.Value = value;
            request.ValueSize = size;
        }
    };

    TestOwner owner;
    CRenderStream* stream = nullptr;
};

// Up to 48000 Hz the size is 1168 frames: 1168 * 4 = 4672 bytes for 16-bit stereo. Above that it
// is a twentieth of a second: 96000 * 6 / 20 = 28800 bytes for 24-bit stereo. The transfer count
// is 16384 in all four cases, whatever the buffer size.
TEST_F(RenderStreamTest, BufferHoldsElevenHundredSixtyEightFramesUpTo48kAndFiftyMillisecondsAbove) {
    struct Case {
        WAVEFORMATEX format;
        ULONG bytes;
    } cases[] = {
        {Pcm(48000, 2, 16), 4672},
        {Pcm(44100, 6, 16), 1168 * 12},
        {Pcm(96000, 2, 24), 28800},
        {Pcm(192000, 8, 32), 192000 * 32 / 20},
    };
    for (Case& c : cases) {
        c.format.nBlockAlign = 0;  // filled in from the width and channels
        ASSERT_EQ(Make(c.format), STATUS_SUCCESS);
        EXPECT_EQ(Channel()->AllocatedBufferSize(), c.bytes) << c.format.nSamplesPerSec;
        EXPECT_EQ(Channel()->TransferCount(), 16384u);
        Destroy();
    }
    // A format that names no whole frame is refused.
    EXPECT_EQ(Make(Pcm(48000, 2, 4)), STATUS_INVALID_PARAMETER);
    // The refused stream still has to be released; the two checks after it show that a failed
    // Init() leaves no stream count and no owner reference behind.
    Destroy();
    EXPECT_EQ(owner.streams, 0);
    EXPECT_EQ(owner.references, 1);
}

// The direct case walks the whole fallback: CreateDirectOutput() fails, the first CreateVoice()
// uses up the single refusal, and the second one succeeds, which logs direct, voice, voice.
TEST_F(RenderStreamTest, EachBufferModeAsksTheEngineForItsKindOfVoice) {
    struct Case {
        ULONG mode;
        int refusals;
        std::vector<std::string> calls;
    } cases[] = {
        {RENDER_STREAM_PIN, 0, {"voice"}},
        {RENDER_STREAM_MULTICHANNEL, 0, {"multichannel"}},
        {RENDER_STREAM_MIX_TAP, 0, {"tap"}},
        {RENDER_STREAM_DIRECT, 1, {"direct", "voice", "voice"}},
    };
    for (const Case& c : cases) {
        owner.engine.calls.clear();
        owner.engine.refusals = c.refusals;
        ASSERT_EQ(Make(Pcm(48000, 2, 16), c.mode), STATUS_SUCCESS);
        // Not every mode need come out of Init() with a buffer, and RUN fails without one, so one
        // is allocated where the size is still zero.
        if (Channel()->AllocatedBufferSize() == 0) {
            ASSERT_EQ(Channel()->AllocateBuffer(4800, nullptr), STATUS_SUCCESS);
        }
        EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS) << c.mode;
        EXPECT_EQ(owner.engine.calls, c.calls) << c.mode;
        EXPECT_EQ(Voice()->plays, 1);
        Destroy();
    }
    // The direct output announced its format at its first RUN and withdrew it at the end.
    EXPECT_EQ(owner.announcements, (std::vector<ULONG>{1, 0}));
}

TEST_F(RenderStreamTest, RunPlaysTheVoicePauseStopsItAndAFailedRunKeepsTheState) {
    ASSERT_EQ(Make(Pcm(48000, 2, 16), RENDER_STREAM_SHARED), STATUS_SUCCESS);
    // No buffer yet: RUN fails and the stream is still stopped.
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    // The missing buffer is noticed before the engine is asked, so no voice was made.
    EXPECT_EQ(Voice(), nullptr);

    // So a RUN once the buffer exists is a change of state that plays.
    ASSERT_EQ(Channel()->AllocateBuffer(4800, nullptr), STATUS_SUCCESS);
    // The size in use is set below the 4800 bytes allocated. The transfer count follows it while
    // the stream runs (4000) and goes back to 16384 once the stream leaves RUN.
    Channel()->SetBufferSize(4000);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_NE(Voice(), nullptr);
    EXPECT_EQ(Channel()->TransferCount(), 4000u);
    EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // Leaving RUN for ACQUIRE stops the voice just as PAUSE does further down, in both cases
    // without giving it up.
    EXPECT_EQ(Voice()->stops, std::vector<ULONG>{1});
    EXPECT_EQ(Channel()->TransferCount(), 16384u);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Voice()->plays, 2);
    EXPECT_EQ(owner.engine.calls.size(), 1u) << "the voice lives until the stream goes";

    // A voice that cannot play fails RUN and leaves the stream paused.
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(Voice()->stops.size(), 2u);
    Voice()->playResult = E_FAIL;
    // The voice's own error code comes back unchanged.
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), NTSTATUS(E_FAIL));
    // Starts at 1 so that the zero checked below must have been written by GetPosition().
    ULONG position = 1;
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Voice()->stops.size(), 2u) << "a stream that did not run is not stopped again";
    // KSSTATE runs from STOP (0) to RUN (3), so 7 names no state.
    EXPECT_EQ(stream->SetState(KSSTATE(7)), STATUS_INVALID_PARAMETER);
    stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
}

// The first read stops 10 frames, or 40 bytes, before the end. The second asks for 20 frames: 40
// bytes come from the tail and 40 from the start, which leaves the position at 40.
TEST_F(RenderStreamTest, ReadsWrapAtTheBufferEndAndNeverLeaveIt) {
    ASSERT_EQ(Make(Pcm(48000, 2, 16), RENDER_STREAM_HEADER_BLOCK), STATUS_SUCCESS);
    const ULONG size = Channel()->AllocatedBufferSize();
    auto buffer = static_cast<PUCHAR>(Channel()->SystemAddress());
    for (ULONG i = 0; i < size; ++i) {
        // As 13 is odd, the pattern repeats only after 256 bytes, so data taken from a slightly
        // wrong offset does not match.
        buffer[i] = UCHAR(i * 13 + 1);
    }
    IRenderPullSource* source = stream->PullSource();
    // The spare 64 bytes hold the oversized read, which is one frame longer than the buffer, and
    // leave a marker byte behind it to check.
    std::vector<UCHAR> out(size + 64);
    const ULONG frames = size / 4 - 10;
    ASSERT_EQ(source->ReadFrames(out.data(), frames), STATUS_SUCCESS);
    ASSERT_EQ(source->ReadFrames(out.data(), 20), STATUS_SUCCESS);  // 10 frames before the end, 10 after
    for (ULONG i = 0; i < 80; ++i) {
        EXPECT_EQ(out[i], UCHAR(((frames * 4 + i) % size) * 13 + 1)) << i;
    }
    ULONG position = 0;
    stream->GetPosition(&position);
    EXPECT_EQ(position, 40u);
    // The offset is published in the header in front of the data.
    EXPECT_EQ(reinterpret_cast<PULONG>(buffer)[-1], 40u);

    // More than the buffer holds: silence, and the stream keeps its place.
    std::memset(out.data(), 0x77, out.size());
    EXPECT_NE(source->ReadFrames(out.data(), size / 4 + 1), STATUS_SUCCESS);
    // The whole request is zeroed, including the 4 bytes beyond the buffer's size, while the 0x77
    // just after it must survive.
    EXPECT_EQ(std::count(out.begin(), out.begin() + size + 4, 0), ptrdiff_t(size + 4));
    EXPECT_EQ(out[size + 4], 0x77);
    stream->GetPosition(&position);
    EXPECT_EQ(position, 40u);
}

TEST_F(RenderStreamTest, VolumeFansTheFrontPairOutAndGainsAreClamped) {
    // Volumes are in 1/65536 dB, so -6 dB is -393216. The last argument of ChannelVolume() is a
    // linear scale in which 0x10000 is full and 0x8000 is half.
    const LONG dB = 65536;
    WriteSetting(WSTR("MinSensGain"), 0x100);
    WriteSetting(WSTR("MaxSensGain"), 0xF000);
    ASSERT_EQ(Make(Pcm(48000, 6, 16)), STATUS_SUCCESS);
    // The voice has to exist before the volumes are set, because the gains checked below are those
    // it recorded.
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    LONG value = -6 * dB;
    ASSERT_EQ(stream->ChannelVolume(STREAM_VERB_SET, 0, &value, 0x10000), STATUS_SUCCESS);
    value = -12 * dB;
    ASSERT_EQ(stream->ChannelVolume(STREAM_VERB_SET, 1, &value, 0x8000), STATUS_SUCCESS);
    // Two sets fill six channels: 4 ends up like channel 0, 5 like channel 1, and 2 and 3 at -6
    // dB, the louder of the pair.
    const LONG expected[6] = {-6 * dB, -12 * dB, -6 * dB, -6 * dB, -6 * dB, -12 * dB};
    for (LONG c = 0; c < 6; ++c) {
        ASSERT_EQ(stream->ChannelVolume(STREAM_VERB_GET, c, &value, 0), STATUS_SUCCESS);
        EXPECT_EQ(value, expected[c]) << c;
    }
    // Channel 3 keeps the scale of channel 1, not of the louder side.
    EXPECT_EQ(Voice()->gains[0], DbPairToLinear(-6 * dB, 0));
    // Volume and scale come from different sides here: the -6 dB of channel 0, but the half scale
    // of channel 1, so the gain is half that of channel 0.
    EXPECT_EQ(Voice()->gains[3], DbPairToLinear(-6 * dB, 0) / 2);
    EXPECT_EQ(Voice()->gains[5], DbPairToLinear(-12 * dB, 0) / 2);

    // Levels add to the volumes; silence is raised to MinSensGain, unity lowered to MaxSensGain.
    value = -100 * dB;
    // The sum for channel 0 is -6 - 100 = -106 dB, which falls below the lower limit. Channel 4
    // drops with it, so levels fan out from the front pair as volumes do.
    ASSERT_EQ(stream->ChannelLevel(STREAM_VERB_SET, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(Voice()->gains[0], 0x100u);
    EXPECT_EQ(Voice()->gains[4], 0x100u);
    value = 0;
    // Channel -1 addresses all channels at once. Both calls are needed, since the -100 dB level
    // would otherwise still be added to the new volume.
    ASSERT_EQ(stream->ChannelVolume(STREAM_VERB_SET, -1, &value, 0x10000), STATUS_SUCCESS);
    ASSERT_EQ(stream->ChannelLevel(STREAM_VERB_SET, -1, &value), STATUS_SUCCESS);
    for (ULONG gain : Voice()->gains) {
        // The index is recovered from the element's address. Entries 6 and 7 are beyond this
        // stream's six channels and are left out.
        if (&gain - Voice()->gains < 6) {
            EXPECT_EQ(gain, 0xF000u);
        }
    }

    // Wrong channels and verbs.
    EXPECT_EQ(stream->ChannelVolume(STREAM_VERB_GET, 6, &value, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->ChannelVolume(3, 0, &value, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->ChannelLevel(STREAM_VERB_GET, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RenderStreamTest, StereoStreamRefusesChannelEightAndAnswersRateWithTheOverride) {
    ASSERT_EQ(Make(Pcm(44100, 2, 16)), STATUS_SUCCESS);
    LONG value = 0;
    // Channels count from 0, so for stereo even 2 is out of range, for reading and for setting
    // alike.
    EXPECT_EQ(stream->ChannelVolume(STREAM_VERB_GET, 8, &value, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->ChannelVolume(STREAM_VERB_SET, 2, &value, 0x10000), STATUS_INVALID_PARAMETER);
    ULONG rate = 0;
    ASSERT_EQ(stream->SamplingRate(STREAM_VERB_GET, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    rate = 22050;
    ASSERT_EQ(stream->SamplingRate(STREAM_VERB_SET, &rate), STATUS_SUCCESS);
    // No RUN has come before this, so the voice must already be there by the time the new rate is
    // set.
    EXPECT_EQ(Voice()->frequency, 22050u);
    rate = 0;
    stream->SamplingRate(STREAM_VERB_GET, &rate);
    EXPECT_EQ(rate, 22050u);
}

TEST_F(RenderStreamTest, FormatChangesAreRefusedWhileRunningOrWhenTheVoiceRefuses) {
    ASSERT_EQ(Make(Pcm(48000, 2, 16)), STATUS_SUCCESS);
    // The wave format sits straight behind the header because that is where OwnerValidateFormat()
    // looks for it.
    struct {
        KSDATAFORMAT header;
        WAVEFORMATEX wave;
    } next{{}, Pcm(96000, 2, 24)};
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetFormat(&next.header), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // STOP keeps the voice, so it still has a say in the new format. When it refuses, the old
    // 4672-byte buffer must remain, which means the buffer may be replaced only after the voice
    // has agreed.
    Voice()->formatResult = FXERR_VOICE_PLAYING;
    EXPECT_EQ(stream->SetFormat(&next.header), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Channel()->AllocatedBufferSize(), 4672u);
    Voice()->formatResult = 0;
    EXPECT_EQ(stream->SetFormat(&next.header), STATUS_SUCCESS);
    EXPECT_EQ(Channel()->AllocatedBufferSize(), 28800u);
}

// The voice's record is 64 bytes: a size word of 64 and then 15 fields. The client sees only the
// fields, 60 bytes, so the stream adds the word on the way in and strips it on the way out. Here
// fields[0] is the voice's second word, 1.
TEST_F(RenderStreamTest, Ds3dAllRecordsLoseAndRegainTheirSizeWordAndShortOnesAreRefused) {
    ASSERT_EQ(Make(Pcm(48000, 1, 16)), STATUS_SUCCESS);
    ULONG fields[15] = {};
    Property get(&KSPROPSETID_DirectSound3DBuffer, 0, KSPROPERTY_TYPE_GET, fields, sizeof(fields));
    ASSERT_EQ(stream->Ds3dBufferProperty(&get.request), STATUS_SUCCESS);
    EXPECT_EQ(get.request.ValueSize, 60u);
    for (ULONG i = 0; i < 15; ++i) {
        EXPECT_EQ(fields[i], i + 1);
    }
    EXPECT_TRUE(IsEqualGUIDAligned(Voice()->last.Set, DSPROPSETID_DirectSound3DBuffer));

    // A 40-byte ALL value is refused and neither read nor passed on.
    UCHAR shortValue[44];
    // The 0xEE filler shows whether a refused GET wrote into the client's value.
    std::memset(shortValue, 0xEE, sizeof(shortValue));
    Property shortSet(&KSPROPSETID_DirectSound3DListener, 0, KSPROPERTY_TYPE_SET, shortValue, 40);
    Voice()->setBytes.clear();
    EXPECT_EQ(stream->Ds3dListenerProperty(&shortSet.request), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Voice()->setBytes.empty());
    Property shortGet(&KSPROPSETID_DirectSound3DBuffer, 0, KSPROPERTY_TYPE_GET, shortValue, 40);
    EXPECT_EQ(stream->Ds3dBufferProperty(&shortGet.request), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shortValue[0], 0xEE);

    Property set(&KSPROPSETID_DirectSound3DListener, 0, KSPROPERTY_TYPE_SET, fields, sizeof(fields));
    ASSERT_EQ(stream->Ds3dListenerProperty(&set.request), STATUS_SUCCESS);
    ASSERT_EQ(Voice()->setBytes.size(), 64u);
    EXPECT_EQ(*reinterpret_cast<PULONG>(Voice()->setBytes.data()), 64u);
    EXPECT_EQ(std::memcmp(Voice()->setBytes.data() + 4, fields, 60), 0);

    ULONG value = 0;
    // TestVoice would answer item 9, so it is the stream that turns it down.
    Property high(&KSPROPSETID_DirectSound3DBuffer, 9, KSPROPERTY_TYPE_GET, &value, sizeof(value));
    EXPECT_EQ(stream->Ds3dBufferProperty(&high.request), STATUS_UNSUCCESSFUL);
}

TEST_F(RenderStreamTest, EngineEnvironmentValueReachesTheReverbOnlyWhole) {
    ASSERT_EQ(Make(Pcm(48000, 2, 16)), STATUS_SUCCESS);
    // Thirteen words: a 48-byte environment whose first word is Room, then an enable word at index
    // 12.
    ULONG value[13] = {};
    value[0] = ULONG(-1000);
    Property request(&PROPSETID_Fx3DEngine, 6, KSPROPERTY_TYPE_SET, value, sizeof(value));
    EXPECT_EQ(stream->VoiceProperty(&request.request), STATUS_UNSUCCESSFUL) << "3D is off";
    ULONG on = 1;
    // Until 3D is on, the same request fails. Turning it on is also enough to get a voice without
    // a RUN.
    ASSERT_EQ(stream->Enable3D(STREAM_VERB_SET, &on), STATUS_SUCCESS);
    ASSERT_NE(Voice(), nullptr);

    request.request.ValueSize = 48;  // no room for the enable word
    EXPECT_EQ(stream->VoiceProperty(&request.request), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(owner.reverb.flags.empty());
    request.request.ValueSize = sizeof(value);
    ASSERT_EQ(stream->VoiceProperty(&request.request), STATUS_SUCCESS);
    value[12] = 1;
    ASSERT_EQ(stream->VoiceProperty(&request.request), STATUS_SUCCESS);
    // The enable word ends up in bit 0 of the flags, and bit 1 is set both times: 0 gives 2, and 1
    // gives 3. The 48-byte request left no entry.
    EXPECT_EQ(owner.reverb.flags, (std::vector<ULONG>{2, 3}));
    EXPECT_EQ(owner.reverb.room, -1000);
    request.request.Verb = KSPROPERTY_TYPE_GET;
    EXPECT_EQ(stream->VoiceProperty(&request.request), STATUS_UNSUCCESSFUL);

    // Basic support: the environment is set-only; other sets ask the voice.
    KSPROPERTY_DESCRIPTION description{};
    Property support(&PROPSETID_Fx3DEngine, 6, KSPROPERTY_TYPE_BASICSUPPORT, &description, sizeof(description));
    ASSERT_EQ(stream->VoicePropertySupport(&support.request), STATUS_SUCCESS);
    // 0x202 is basic support (0x200) with set (2). The value had room for a full
    // KSPROPERTY_DESCRIPTION, so 40 bytes are returned; the 4-byte request below gets the access
    // flags alone.
    EXPECT_EQ(description.AccessFlags, 0x202u);
    EXPECT_EQ(support.request.ValueSize, 40u);
    ULONG access = 0;
    Property ds3d(&KSPROPSETID_DirectSound3DBuffer, 1, KSPROPERTY_TYPE_BASICSUPPORT, &access, sizeof(access));
    ASSERT_EQ(stream->Ds3dBufferProperty(&ds3d.request), STATUS_SUCCESS);
    // Basic support (0x200) with get (1), the latter taken from the voice's answer.
    EXPECT_EQ(access, 0x201u);
    EXPECT_TRUE(IsEqualGUIDAligned(Voice()->supportSet, DSPROPSETID_DirectSound3DBuffer));
    ds3d.request.ValueSize = 3;
    EXPECT_EQ(stream->Ds3dBufferProperty(&ds3d.request), STATUS_UNSUCCESSFUL);
}

TEST_F(RenderStreamTest, DestructionGivesBackTheVoiceTheCountsAndTheEngineUse) {
    ASSERT_EQ(Make(Pcm(48000, 2, 16)), STATUS_SUCCESS);
    EXPECT_EQ(owner.references, 2);
    EXPECT_EQ(owner.streams, 1);
    // Tells the stream that it holds an engine use, which it then gives back exactly once when it
    // is destroyed.
    stream->MarkEngineUse();
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    DRMRIGHTS rights{TRUE, 0, TRUE};
    ASSERT_EQ(stream->SetContentId(1, &rights), STATUS_SUCCESS);
    // The same rights again leave both counts at 1, so the stream reports only changes to its
    // owner and not each call.
    ASSERT_EQ(stream->SetContentId(2, &rights), STATUS_SUCCESS);
    EXPECT_EQ(owner.copyProtected, 1);
    EXPECT_EQ(owner.digitalDisabled, 1);
    rights.CopyProtect = FALSE;
    ASSERT_EQ(stream->SetContentId(3, &rights), STATUS_SUCCESS);
    EXPECT_EQ(owner.copyProtected, 0);

    // Kept across Destroy(), which is fine because the engine still owns the object and no new
    // voice is made before the last read.
    TestVoice* voice = Voice();
    EXPECT_EQ(voice->references, 2) << "the stream's voice and its consumer";
    Destroy();
    EXPECT_EQ(voice->references, 0);
    // The stream was still running, so its destruction has to stop the voice before letting it go.
    EXPECT_EQ(voice->stops.back(), 1u);
    EXPECT_EQ(owner.engineReleases, 1);
    EXPECT_TRUE(owner.engineReleasedHeld);
    // The last content still disabled digital output, so the stream must withdraw that count
    // itself on its way out.
    EXPECT_EQ(owner.digitalDisabled, 0);
    EXPECT_EQ(owner.streams, 0);
    EXPECT_EQ(owner.references, 1);

    // An internal stream neither references its owner nor gives back an
    // engine use it was not given.
    ASSERT_EQ(Make(Pcm(48000, 2, 16), RENDER_STREAM_PIN, RENDER_STREAM_NO_PIN), STATUS_SUCCESS);
    EXPECT_EQ(owner.references, 1);
    Destroy();
    EXPECT_EQ(owner.engineReleases, 1);
}

}  // namespace
