// The speaker test's low-latency player with its error box counted instead
// of shown, for tests.
#pragma once

#include "SpkTest.h"

class RecordingPlayer : public CWavePlayerUVEK {
public:
    using CWavePlayerUVEK::CWavePlayerUVEK;
    int errors = 0;

protected:
    void ShowError() override { ++errors; }
};
