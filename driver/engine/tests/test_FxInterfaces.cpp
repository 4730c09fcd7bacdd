// Table positions of the engine's shared interfaces: objects built apart meet
// through these slots, so each named operation must sit where its callers
// expect it.
#include <gtest/gtest.h>

#include <cstring>

#include "FxInterfaces.h"

namespace {

// The table slot of a virtual member (Itanium C++ ABI: a pointer to a
// virtual member holds 1 + its byte offset in the table).
template <typename Method>
size_t SlotOf(Method method) {
    static_assert(sizeof(Method) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof(words));
    EXPECT_EQ(1, words[0] & 1) << "not a virtual member";
    return static_cast<size_t>(words[0] - 1) / sizeof(void*);
}

TEST(FxInterfaces, ElementSlots) {
    EXPECT_EQ(3u, SlotOf(&IFxAudioElement::Prepare));
    EXPECT_EQ(4u, SlotOf(&IFxAudioElement::SetSink));
    EXPECT_EQ(9u, SlotOf(&IFxAudioElement::MixPair));
    EXPECT_EQ(10u, SlotOf(&IFxAudioElement::MixQuad));
    EXPECT_EQ(13u, SlotOf(&IFxAudioElement::FillBlock));
    EXPECT_EQ(16u, SlotOf(&IFxAudioElement::FillQuad));
    EXPECT_EQ(17u, SlotOf(&IFxAudioElement::FillSixChannel));
    EXPECT_EQ(20u, SlotOf(&IFxAudioElement::MixSix));
    EXPECT_EQ(21u, SlotOf(&IFxAudioElement::MixEight));
    EXPECT_EQ(23u, SlotOf(&IFxAudioElement::MixChannels));  // the 24th and last
}

TEST(FxInterfaces, SinkAndVoiceSlots) {
    EXPECT_EQ(3u, SlotOf(&IFxAudioSink::Start));
    EXPECT_EQ(4u, SlotOf(&IFxAudioSink::Stop));
    EXPECT_EQ(5u, SlotOf(&IFxAudioSink::Write));
    EXPECT_EQ(6u, SlotOf(&IFxAudioSink::SetFrequency));
    EXPECT_EQ(8u, SlotOf(&IFxAudioSink::GetQueued));
    EXPECT_EQ(9u, SlotOf(&IFxAudioSink::SetWritePosition));
    EXPECT_EQ(12u, SlotOf(&IFxAudioSink::HasRoom));
    EXPECT_EQ(13u, SlotOf(&IFxVoice::SetChannelVolume));
    EXPECT_EQ(8u, SlotOf(&IFxVoiceSplit::FetchFront));
    EXPECT_EQ(4u, SlotOf(&IRenderPullSource::SetConsumer));
}

TEST(FxInterfaces, EngineAndHostSlots) {
    EXPECT_EQ(3u, SlotOf(&IFxEngine::Start));
    EXPECT_EQ(7u, SlotOf(&IFxEngine::ProcessTick));
    EXPECT_EQ(16u, SlotOf(&IFxEngine::CreateMixTap));
    EXPECT_EQ(26u, SlotOf(&IFxEngine::SetMuteSubwoofer));
    EXPECT_EQ(39u, SlotOf(&IFxEngine::SetMasterGain));
    EXPECT_EQ(3u, SlotOf(&IRenderHub::HandleEngineRequest));
    EXPECT_EQ(5u, SlotOf(&IRenderHub::ProcessTick));
    EXPECT_EQ(14u, SlotOf(&IRenderHub::Reserved14));
    EXPECT_EQ(7u, SlotOf(&IFxSpeakerSetup::Reserved7));
    EXPECT_EQ(8u, SlotOf(&IFxBassManagement::SetBassDelays));
    EXPECT_EQ(8u, SlotOf(&IFxSpectralB::SetFloat2));
}

}  // namespace
