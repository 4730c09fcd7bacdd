// The DirectSound 3D model: listener records, source geometry, and a 3D
// voice handing its position to its panner.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "FxDs3d.h"
#include "FxVoice.h"
#include "VoiceFixture.h"

using namespace fxtest;

namespace {

// A source at Position seen from a default listener.
CFx3DSourceParams Place(FLOAT X, FLOAT Y, FLOAT Z, CFx3DListener* Listener) {
    CFx3DSourceParams s;
    s.Requested.Position[0] = X;
    s.Requested.Position[1] = Y;
    s.Requested.Position[2] = Z;
    EXPECT_TRUE(s.Update(Listener, 1.0f));
    return s;
}

TEST(Ds3dTest, DirectionGivesAzimuthElevationAndWeights) {
    struct Case {
        FLOAT x, y, z;
        FLOAT azimuth, elevation;
        LONG azimuthStep, elevationStep;
        ULONG front;
    } cases[] = {
        {0, 0, 2, 0, 0, 0, 0, 65536},          // ahead
        {1, 0, 0, 90, 0, 90, 0, 32768},        // right
        {-1, 0, 0, -90, 0, -90, 0, 32768},     // left
        {0, 0, -1, 180, 0, 180, 0, 0},         // behind
        {1, 0, 1, 45, 0, 45, 0, 65536},        // half right
        {0, 3, 0, 0, 90, 0, 90, 32768},        // above
        {0, 0, -0.2f, 180, 0, 180, 0, 19661},  // close: weights drawn to the middle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
        CFx3DListener listener(NULL, 1);
        const CFx3DSourceParams s = Place(c.x, c.y, c.z, &listener);
        EXPECT_NEAR(c.azimuth, s.Azimuth, 1e-4);
        EXPECT_NEAR(c.elevation, s.Elevation, 1e-4);
        EXPECT_EQ(c.azimuthStep, s.AzimuthStep);
        EXPECT_EQ(c.elevationStep, s.ElevationStep);
        EXPECT_NEAR(DOUBLE(c.front), DOUBLE(s.FrontWeight), 1.0);
        EXPECT_EQ(65536u, s.FrontWeight + s.RearWeight);
    }
}

// A listener whose axes are zero leaves the direction no component at all:
// the source is level and straight ahead, with the weights of the front.
TEST(Ds3dTest, AListenerWithoutAxesHearsEverythingStraightAhead) {
    CFx3DListener listener(NULL, 1);
    const FLOAT none[3] = {0, 0, 0};
    std::memcpy(listener.Current.Front, none, sizeof(none));
    std::memcpy(listener.Current.Top, none, sizeof(none));
    listener.Commit();
    const CFx3DSourceParams s = Place(1, 2, 3, &listener);
    EXPECT_EQ(0.0f, s.Elevation);
    EXPECT_EQ(0.0f, s.Azimuth);
    EXPECT_EQ(0, s.ElevationStep);
    EXPECT_EQ(0, s.AzimuthStep);
    EXPECT_EQ(65536u, s.FrontWeight + s.RearWeight);
}

TEST(Ds3dTest, DistanceConeAndDopplerGiveGainAndPitch) {
    CFx3DListener listener(NULL, 1);
    // Twice the minimum distance: -602 mB.
    CFx3DSourceParams s = Place(0, 0, 2, &listener);
    EXPECT_NEAR(-602.06, s.DistanceAttenuation, 0.01);
    EXPECT_EQ(ULONG(lround(0.5 * 65535)), s.GainQ16);
    // A minimum distance of 0 is taken as 0.01.
    s.Requested.MinDistance = 0.0f;
    EXPECT_TRUE(s.Update(&listener, 1.0f));
    EXPECT_FLOAT_EQ(0.01f, s.Applied.MinDistance);
    EXPECT_NEAR(-2000 * std::log10(200.0 - 1.0 + 1.0), s.DistanceAttenuation, 0.01);

    // Doppler: approaching at a tenth of the speed of sound gives 1.1; a
    // source receding faster than sound is held at a tenth, as the ratio is
    // held at ten the other way.
    struct Case {
        FLOAT velocity;
        LONG ratio;
    } cases[] = {{-34.2f, 72090}, {34.2f, 58982}, {-5000.0f, 655360}, {400.0f, FX_DS3D_MIN_PITCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity);
        CFx3DSourceParams moving = Place(0, 0, 5, &listener);
        moving.Requested.Velocity[2] = c.velocity;
        EXPECT_TRUE(moving.Update(&listener, 1.0f));
        EXPECT_EQ(c.ratio, moving.DopplerRatio);
    }

    // Outside a narrow cone pointing away: the outside volume.
    CFx3DSourceParams cone = Place(0, 0, 1, &listener);
    cone.Requested.InsideConeAngle = 30;
    cone.Requested.OutsideConeAngle = 90;
    cone.Requested.ConeOutsideVolume = -3000;
    EXPECT_TRUE(cone.Update(&listener, 1.0f));
    EXPECT_EQ(-3000.0f, cone.ConeAttenuation);
    EXPECT_EQ(ULONG(lround(std::pow(10.0, -1.5) * 65535)), cone.GainQ16);
}

TEST(Ds3dTest, DisablingMovesTheSourceOntoTheListenerAndStops) {
    CFx3DListener listener(NULL, 1);
    listener.Current.Position[0] = 4.0f;
    listener.Update(FALSE);
    CFx3DSourceParams s = Place(0, 0, 3, &listener);
    s.Requested.Mode = FX_DS3D_MODE_DISABLE;
    EXPECT_TRUE(s.Update(&listener, 1.0f));
    EXPECT_EQ(4.0f, s.Applied.Position[0]);
    EXPECT_EQ(0.0, s.Distance);
    s.Requested.Position[2] = 7.0f;
    EXPECT_FALSE(s.Update(&listener, 1.0f));
}

TEST(Ds3dTest, ABatchHoldsListenerChangesUntilItEnds) {
    CFx3DListener listener(NULL, 1);
    listener.SetBatch(1);
    listener.Current.Position[0] = 2.0f;
    listener.Commit();
    EXPECT_EQ(0.0f, listener.Applied.Position[0]);
    listener.SetBatch(0);
    EXPECT_EQ(2.0f, listener.Applied.Position[0]);
    EXPECT_EQ(0u, listener.ChangeBits);
    // Turning the listener to face +x puts a source at +x straight ahead.
    listener.Current.Front[0] = 1.0f;
    listener.Current.Front[2] = 0.0f;
    listener.Commit();
    EXPECT_NEAR(0.0f, listener.Right[0], 1e-6);
    EXPECT_NEAR(-1.0f, listener.Right[2], 1e-6);
}

// ---------------------------------------------------------------- voice

class Voice3DTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Host.listener = &m_Listener;
        WAVEFORMATEXTENSIBLE format = MakeFormat(1, 16, 44100);
        PUNKNOWN out = NULL;
        ASSERT_EQ(0, FxCreateVoice(&m_Host, FX_VOICE_MODE_3D, &out, &m_Source, &format.Format, 1, 0));
        m_Voice = AsVoice(out);
        ASSERT_EQ(0, m_Voice->Start());
    }
    void TearDown() override { m_Voice->Release(); }
    std::string Moved(FLOAT X, FLOAT Z) {
        m_Voice->Source3D().Requested.Position[0] = X;
        m_Voice->Source3D().Requested.Position[2] = Z;
        m_Host.log.clear();
        m_Voice->Update3D(8);
        return m_Host.log.empty() ? "" : m_Host.log.back();
    }

    CFx3DListener m_Listener{NULL, 8};
    TestHost m_Host;
    TestSource m_Source{1, 16};
    CFxVoice* m_Voice = NULL;
};

// Interaural delay from the 44.1 kHz table on the far ear; a stereo
// speaker code gives two thirds of the direct gain to the front.
TEST_F(Voice3DTest, ThePannerGetsTheDelayOfTheFarEar) {
    m_Host.params.SpeakerPanFlag = 0;
    struct Case {
        FLOAT x, z;
        const char* call;
    } cases[] = {
        {1, 0, "SetPosition3D 90 0 29 0 65535 65535 43690 0"},
        {-1, 0, "SetPosition3D -90 0 0 29 65535 65535 43690 0"},
        {0, 1, "SetPosition3D 0 0 0 0 65535 65535 43690 0"},
        {0, 2, "SetPosition3D 0 0 0 0 65535 65535 21845 0"},  // -6 dB at twice the distance
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call, Moved(c.x, c.z));
    }
    // A listener the voice does not follow moves nothing.
    m_Host.log.clear();
    m_Voice->Update3D(9);
    EXPECT_EQ(8u, m_Voice->ListenerId());
}

TEST_F(Voice3DTest, PitchIsHeldWithin100HzAnd100kHz) {
    struct Case {
        ULONG frequency;
        FLOAT velocity;
        ULONG pitch;
    } cases[] = {
        {44100, 0.0f, 0x10000},
        {60000, -342.0f, 109226},  // 2.0 would be 120 kHz
        {150, 171.0f, 43690},      // 0.5 would be 75 Hz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        m_Voice->SetFrequency(c.frequency);
        m_Voice->Source3D().Requested.Velocity[2] = c.velocity;
        Moved(0, 1);
        EXPECT_EQ(c.pitch, m_Voice->Pitch());
    }
}

}  // namespace
