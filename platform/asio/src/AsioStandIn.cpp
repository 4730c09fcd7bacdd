// Stand-in for the card's ASIO driver, an in-process COM server: 2, 4 or 6
// 16-bit inputs at 48 kHz carrying a fixed signal per channel, buffer
// switches at the real rate from a thread of its own, and the card's
// private messages to its host.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "asiodrv.h"

namespace {

std::atomic<LONG> g_objects{0};

DWORD Setting(const char* name, DWORD fallback) {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (RegGetValueA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
        ERROR_SUCCESS) {
        return fallback;
    }
    return value;
}

class CAsioStandIn : public IAsioDriver {
public:
    CAsioStandIn() { ++g_objects; }
    virtual ~CAsioStandIn() {
        disposeBuffers();
        --g_objects;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, CLSID_TiveoXAsio)) {
            *object = static_cast<IAsioDriver*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) {
            delete this;
        }
        return ULONG(n);
    }

    long STDMETHODCALLTYPE init(void*) override {
        const DWORD inputs = Setting(ASIO_STANDIN_INPUTS, 2);
        m_inputs = (inputs == 4 || inputs == 6) ? long(inputs) : 2;
        return 1;
    }
    void STDMETHODCALLTYPE getDriverName(char* name) override { lstrcpynA(name, "TiveoX ASIO", 32); }
    long STDMETHODCALLTYPE getDriverVersion() override { return 1; }
    void STDMETHODCALLTYPE getErrorMessage(char* text) override { lstrcpynA(text, "", 124); }

    ASIOError STDMETHODCALLTYPE start() override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_callbacks.bufferSwitch == nullptr || m_infos.empty()) {
            return ASE_InvalidMode;
        }
        if (m_running) {
            return ASE_OK;
        }
        // The host hands over its capability block, then hears the format.
        void* block = nullptr;
        m_callbacks.asioMessage(ASIO_CARD_SELECTOR, 1, &block, nullptr);
        const DWORD format = Setting(ASIO_STANDIN_FORMAT, 0);
        if (format != 0) {
            uint16_t report[2] = {uint16_t(format), uint16_t(format >> 16)};
            m_callbacks.asioMessage(ASIO_CARD_SELECTOR, 0, report, nullptr);
        }
        m_running = true;
        m_thread = std::thread([this] { Run(); });
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE stop() override {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_running = false;
            thread.swap(m_thread);
        }
        if (thread.joinable()) {
            thread.join();
        }
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getChannels(long* inputs, long* outputs) override {
        *inputs = m_inputs;
        *outputs = 2;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getLatencies(long* input, long* output) override {
        *input = *output = ASIO_STANDIN_BUFFER_FRAMES;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getBufferSize(long* minimum, long* maximum, long* preferred,
                                              long* granularity) override {
        *minimum = 64;
        *maximum = 2048;
        *preferred = ASIO_STANDIN_BUFFER_FRAMES;
        *granularity = -1;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE canSampleRate(double rate) override {
        return rate > 0 && rate <= 96000 ? ASE_OK : ASE_NoClock;
    }
    ASIOError STDMETHODCALLTYPE getSampleRate(double* rate) override {
        *rate = m_rate;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE setSampleRate(double rate) override {
        if (canSampleRate(rate) != ASE_OK) {
            return ASE_NoClock;
        }
        m_rate = rate;
        // What the host set, for a test that sees the driver only from outside.
        const DWORD centihertz = DWORD(rate * 100 + 0.5);
        RegSetKeyValueA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_RATE_SET, REG_DWORD, &centihertz,
                        sizeof(centihertz));
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getClockSources(void*, long* count) override {
        *count = 0;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE setClockSource(long) override { return ASE_OK; }
    ASIOError STDMETHODCALLTYPE getSamplePosition(int64_t* position, int64_t* timeStamp) override {
        *position = m_position;
        *timeStamp = int64_t(GetTickCount64()) * 1000000;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) override {
        const long count = info->isInput ? m_inputs : 2;
        if (info->channel < 0 || info->channel >= count) {
            return ASE_InvalidParameter;
        }
        info->isActive = 1;
        info->channelGroup = 0;
        info->type = ASIOSTInt16LSB;
        wsprintfA(info->name, info->isInput ? "In %ld" : "Out %ld", info->channel + 1);
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* infos, long count, long frames,
                                              ASIOCallbacks* callbacks) override {
        if (infos == nullptr || callbacks == nullptr || count <= 0 || frames < 64 || frames > 2048) {
            return ASE_InvalidParameter;
        }
        disposeBuffers();
        std::lock_guard<std::mutex> lock(m_lock);
        for (long i = 0; i < count; ++i) {
            const long limit = infos[i].isInput ? m_inputs : 2;
            if (infos[i].channelNum < 0 || infos[i].channelNum >= limit) {
                m_infos.clear();
                m_memory.clear();
                return ASE_InvalidParameter;
            }
        }
        m_frames = frames;
        m_memory.assign(size_t(count) * 2 * size_t(frames), 0);
        for (long i = 0; i < count; ++i) {
            infos[i].buffers[0] = m_memory.data() + size_t(i) * 2 * frames;
            infos[i].buffers[1] = m_memory.data() + size_t(i) * 2 * frames + frames;
            m_infos.push_back(infos[i]);
        }
        m_callbacks = *callbacks;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE disposeBuffers() override {
        stop();
        std::lock_guard<std::mutex> lock(m_lock);
        m_infos.clear();
        m_memory.clear();
        m_callbacks = {};
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE controlPanel() override { return ASE_NotPresent; }
    ASIOError STDMETHODCALLTYPE future(long, void*) override { return ASE_InvalidParameter; }
    ASIOError STDMETHODCALLTYPE outputReady() override { return ASE_OK; }

private:
    // One buffer half per period of the real clock.
    void Run() {
        const double period = double(m_frames) / 48000.0;
        LARGE_INTEGER frequency, start, now;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        long half = 0;
        for (int64_t n = 1; m_running; ++n) {
            for (const ASIOBufferInfo& info : m_infos) {
                if (!info.isInput) {
                    continue;
                }
                auto* samples = static_cast<int16_t*>(info.buffers[half]);
                for (long k = 0; k < m_frames; ++k) {
                    samples[k] = AsioStandInSample(int(info.channelNum), m_position + k);
                }
            }
            if (m_callbacks.bufferSwitchTimeInfo != nullptr) {
                ASIOTime time = {};
                time.timeInfo.samplePosition = m_position;
                time.timeInfo.sampleRate = m_rate;
                m_callbacks.bufferSwitchTimeInfo(&time, half, 0);
            } else {
                m_callbacks.bufferSwitch(half, 0);
            }
            m_position += m_frames;
            half ^= 1;
            QueryPerformanceCounter(&now);
            const double due = double(n) * period - double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
            if (due > 0) {
                Sleep(DWORD(due * 1000.0));
            }
        }
    }

    LONG m_refs = 1;
    long m_inputs = 2;
    double m_rate = 48000;
    long m_frames = ASIO_STANDIN_BUFFER_FRAMES;
    std::atomic<int64_t> m_position{0};
    std::mutex m_lock;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::vector<ASIOBufferInfo> m_infos;
    std::vector<int16_t> m_memory;
    ASIOCallbacks m_callbacks = {};
};

class CAsioStandInFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* driver = new (std::nothrow) CAsioStandIn;
        if (driver == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = driver->QueryInterface(riid, object);
        driver->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

CAsioStandInFactory g_factory;

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!IsEqualCLSID(clsid, CLSID_TiveoXAsio)) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, object);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return g_objects == 0 ? S_OK : S_FALSE;
}
