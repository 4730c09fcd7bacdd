// A second client process of the installed library: asks the card's first
// audio instance for its audio stream and says by its exit code what it got
// (0 none, 1 the stream, 2 no card or hub to ask).
#include "LxAudio.h"
#include "LxDevice.h"

#include <cstdio>

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    int result = 2;
    ILxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
    ILxAudio* audio = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                                   reinterpret_cast<void**>(&device))) &&
        device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)) == S_OK &&
        category->GetInstance(0, &instance) == S_OK &&
        instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)) == S_OK) {
        ILxAudioStream* stream = nullptr;
        const HRESULT hr = audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&stream));
        std::printf("audio stream: 0x%08lX\n", static_cast<unsigned long>(hr));
        result = stream != nullptr ? 1 : 0;
        if (stream != nullptr) {
            stream->Release();
        }
    }
    for (IUnknown* object : {static_cast<IUnknown*>(audio), static_cast<IUnknown*>(instance),
                             static_cast<IUnknown*>(category), static_cast<IUnknown*>(device)}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    CoUninitialize();
    return result;
}
