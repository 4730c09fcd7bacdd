// Object manager: the kernel handle table, object references and the binding
// of client event handles.
#include <unordered_map>

#include "internal.h"
#include "wdk/zw.h"

struct _OBJECT_TYPE {
    const char* Name;
};

namespace {
_OBJECT_TYPE g_eventType{"Event"};
POBJECT_TYPE g_eventTypePointer = &g_eventType;
}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

namespace wdk::detail {
namespace {

constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ull;

struct Reference {
    LONG_PTR count;
    std::function<void(PVOID)> onLastReference;
    bool boundEvent;
};

struct ObjectState {
    std::mutex lock;
    ULONG_PTR nextHandle = 4;
    std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> handles;
    std::unordered_map<PVOID, Reference> references;
    wdk::EventHandleBinding binding;
};

ObjectState& O() {
    static ObjectState* o = new ObjectState;
    return *o;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    ULONG_PTR value = kKernelHandleBit | o.nextHandle;
    o.nextHandle += 4;
    o.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    auto it = o.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == o.handles.end() ? nullptr : it->second;
}

bool TryReferenceObject(PVOID object) {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    auto it = o.references.find(object);
    if (it == o.references.end())
        return false;
    it->second.count++;
    return true;
}

void NotifyEventSignalled(PKEVENT event) {
    ObjectState& o = O();
    std::function<void(PKEVENT)> signalled;
    {
        std::lock_guard<std::mutex> lk(o.lock);
        auto it = o.references.find(event);
        if (it == o.references.end() || !it->second.boundEvent)
            return;
        signalled = o.binding.signalled;
    }
    if (signalled)
        signalled(event);
}

void ResetObjects() {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    o.handles.clear();
    o.references.clear();
    o.binding = wdk::EventHandleBinding{};
    o.nextHandle = 4;
}

}  // namespace wdk::detail

using namespace wdk::detail;

namespace wdk {

void SetEventHandleBinding(EventHandleBinding binding) {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    o.binding = std::move(binding);
}

void RegisterKernelObject(PVOID object, std::function<void(PVOID object)> onLastReference) {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    o.references[object] = Reference{1, std::move(onLastReference), false};
}

std::vector<std::string> OpenHandles() {
    ObjectState& o = O();
    std::lock_guard<std::mutex> lk(o.lock);
    std::vector<std::string> open;
    for (auto& [value, object] : o.handles)
        open.push_back(Printf("handle %#lx: ", value) + object->Describe());
    return open;
}

}  // namespace wdk

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    CheckIrql("ObReferenceObjectByHandle", PASSIVE_LEVEL);
    *Object = nullptr;
    if (ObjectType != nullptr && ObjectType != *ExEventObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (LookupHandle(Handle) != nullptr)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObjectState& o = O();
    std::function<PKEVENT(HANDLE, ULONG)> resolve;
    {
        std::lock_guard<std::mutex> lk(o.lock);
        resolve = o.binding.resolve;
    }
    PKEVENT event = resolve ? resolve(Handle, wdk::CurrentClient()) : nullptr;
    if (event == nullptr)
        return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lk(o.lock);
        std::function<void(PVOID)> release;
        if (o.binding.release) {
            release = [release = o.binding.release](PVOID object) { release(static_cast<PKEVENT>(object)); };
        }
        auto [it, inserted] = o.references.try_emplace(event, Reference{0, std::move(release), true});
        it->second.count++;
    }
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    *Object = event;
    return STATUS_SUCCESS;
}

VOID ObfReferenceObject(PVOID Object) {
    ObjectState& o = O();
    {
        std::lock_guard<std::mutex> lk(o.lock);
        auto it = o.references.find(Object);
        if (it != o.references.end()) {
            it->second.count++;
            return;
        }
    }
    Finding("ObReferenceObject", Printf("%p is not a referenced object", Object));
}

VOID ObfDereferenceObject(PVOID Object) {
    ObjectState& o = O();
    std::function<void(PVOID)> onLastReference;
    {
        std::lock_guard<std::mutex> lk(o.lock);
        auto it = o.references.find(Object);
        if (it == o.references.end()) {
            Finding("ObDereferenceObject",
                    Printf("%p is not a referenced object (dereferenced once too often?)", Object));
            return;
        }
        if (--it->second.count > 0)
            return;
        onLastReference = std::move(it->second.onLastReference);
        o.references.erase(it);
    }
    if (onLastReference)
        onLastReference(Object);
}

NTSTATUS ZwClose(HANDLE Handle) {
    if (!CheckIrql("ZwClose", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    ObjectState& o = O();
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> lk(o.lock);
        auto it = o.handles.find(reinterpret_cast<ULONG_PTR>(Handle));
        if (it != o.handles.end()) {
            object = std::move(it->second);
            o.handles.erase(it);
        }
    }
    if (object == nullptr) {
        Finding("ZwClose", Printf("%p is not an open handle", Handle));
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
