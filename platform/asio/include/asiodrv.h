// The ASIO driver interface as an in-process COM server offers it, with its
// records and callbacks, and what the card's driver stand-in shows of itself.
#pragma once

#include <objbase.h>

#include <cstdint>

typedef long ASIOError;
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

constexpr long ASIOSTInt16LSB = 16;

struct ASIOBufferInfo {
    long isInput;
    long channelNum;
    void* buffers[2];
};

struct ASIOChannelInfo {
    long channel;
    long isInput;
    long isActive;
    long channelGroup;
    long type;
    char name[32];
};

struct ASIOTimeInfo {
    double speed;
    int64_t systemTime;
    int64_t samplePosition;
    double sampleRate;
    unsigned long flags;
    char reserved[12];
};

struct ASIOTime {
    long reserved[4];
    ASIOTimeInfo timeInfo;
    char timeCode[32];
};

struct ASIOCallbacks {
    void (*bufferSwitch)(long index, long directProcess);
    void (*sampleRateDidChange)(double rate);
    long (*asioMessage)(long selector, long value, void* message, double* options);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long index, long directProcess);
};

struct IAsioDriver : public IUnknown {
    virtual long STDMETHODCALLTYPE init(void* systemHandle) = 0;
    virtual void STDMETHODCALLTYPE getDriverName(char* name) = 0;
    virtual long STDMETHODCALLTYPE getDriverVersion() = 0;
    virtual void STDMETHODCALLTYPE getErrorMessage(char* text) = 0;
    virtual ASIOError STDMETHODCALLTYPE start() = 0;
    virtual ASIOError STDMETHODCALLTYPE stop() = 0;
    virtual ASIOError STDMETHODCALLTYPE getChannels(long* inputs, long* outputs) = 0;
    virtual ASIOError STDMETHODCALLTYPE getLatencies(long* input, long* output) = 0;
    virtual ASIOError STDMETHODCALLTYPE getBufferSize(long* minimum, long* maximum, long* preferred,
                                                      long* granularity) = 0;
    virtual ASIOError STDMETHODCALLTYPE canSampleRate(double rate) = 0;
    virtual ASIOError STDMETHODCALLTYPE getSampleRate(double* rate) = 0;
    virtual ASIOError STDMETHODCALLTYPE setSampleRate(double rate) = 0;
    virtual ASIOError STDMETHODCALLTYPE getClockSources(void* clocks, long* count) = 0;
    virtual ASIOError STDMETHODCALLTYPE setClockSource(long reference) = 0;
    virtual ASIOError STDMETHODCALLTYPE getSamplePosition(int64_t* position, int64_t* timeStamp) = 0;
    virtual ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* infos, long count, long bufferSize,
                                                      ASIOCallbacks* callbacks) = 0;
    virtual ASIOError STDMETHODCALLTYPE disposeBuffers() = 0;
    virtual ASIOError STDMETHODCALLTYPE controlPanel() = 0;
    virtual ASIOError STDMETHODCALLTYPE future(long selector, void* options) = 0;
    virtual ASIOError STDMETHODCALLTYPE outputReady() = 0;
};

// The card's private message selector: value 1 asks the host for its
// capability block (the address comes back through the message pointer),
// value 0 reports a format {16-bit code, 16-bit channels}; code 146 is
// pass-through.
constexpr long ASIO_CARD_SELECTOR = 87731100;

// The card's driver stand-in: its class, settings and input signal.
// {71E563B9-2BEB-4AF6-9F4B-2629AC49314F}
inline constexpr CLSID CLSID_TiveoXAsio = {
    0x71E563B9, 0x2BEB, 0x4AF6, {0x9F, 0x4B, 0x26, 0x29, 0xAC, 0x49, 0x31, 0x4F}};
#define ASIO_STANDIN_SETTINGS_KEY "Software\\TiveoX\\StandIns\\ASIO"
#define ASIO_STANDIN_INPUTS       "Inputs"        // DWORD: 2, 4 or 6 (default 2)
#define ASIO_STANDIN_FORMAT       "FormatReport"  // DWORD: code | channels << 16, reported at start (0: none)
#define ASIO_STANDIN_RATE_SET     "RateSet"       // DWORD, written: the last rate a host set, in 1/100 Hz
constexpr long ASIO_STANDIN_BUFFER_FRAMES = 256;

// Input channel c's sample at stream position n.
inline int16_t AsioStandInSample(int channel, int64_t position) {
    return int16_t(((position * (channel + 3) * 37) & 0x7FFF) - 0x4000 + channel * 11);
}
