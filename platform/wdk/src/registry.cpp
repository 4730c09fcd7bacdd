// The machine's registry: one tree of keys and values, case-insensitive names,
// persisted after each change by writing a temporary file and renaming it
// over the store, so that the store on disk is always whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal.h"
#include "wdk/zw.h"

namespace wdk::detail {
namespace {

constexpr const char* kHeader = "TiveoX registry store 1";

struct Value {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
};

struct Key {
    std::u16string name;
    std::vector<std::unique_ptr<Key>> subkeys;
    std::vector<Value> values;
    LONGLONG lastWrite = 0;
    bool isVolatile = false;

    Key* Find(const std::u16string& child) {
        for (auto& k : subkeys)
            if (EqualNoCase(k->name, child))
                return k.get();
        return nullptr;
    }
    Value* FindValue(const std::u16string& valueName) {
        for (auto& v : values)
            if (EqualNoCase(v.name, valueName))
                return &v;
        return nullptr;
    }
};

struct KeyObject : HandleObject {
    std::vector<std::u16string> path;
    std::string Describe() const override {
        std::u16string text;
        for (auto& c : path)
            text += u"\\" + c;
        return "registry key " + ToUtf8(text);
    }
};

struct RegistryState {
    std::mutex lock;
    std::unique_ptr<Key> root;
    std::string file;
    long long crashAfterBytes = -1;
};

RegistryState& R() {
    static RegistryState* r = new RegistryState;
    return *r;
}

// The keys every machine has, created when missing.
void AddBaseKeys(Key& root) {
    static const std::vector<std::vector<std::u16string>> base = {
        {u"Registry", u"Machine", u"SOFTWARE"},
        {u"Registry", u"Machine", u"SYSTEM", u"CurrentControlSet", u"Control", u"Class"},
        {u"Registry", u"Machine", u"SYSTEM", u"CurrentControlSet", u"Services"},
        {u"Registry", u"Machine", u"HARDWARE"},
        {u"Registry", u"User"},
    };
    for (const auto& path : base) {
        Key* key = &root;
        for (const auto& component : path) {
            Key* child = key->Find(component);
            if (child == nullptr) {
                auto created = std::make_unique<Key>();
                created->name = component;
                child = created.get();
                key->subkeys.push_back(std::move(created));
            }
            key = child;
        }
    }
}

std::unique_ptr<Key> EmptyTree() {
    auto root = std::make_unique<Key>();
    AddBaseKeys(*root);
    return root;
}

LONGLONG SystemTimeNow() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// ------------------------------------------------------------ the store file

std::string Hex(const void* data, size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    auto* p = static_cast<const UCHAR*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 15]);
    }
    return text.empty() ? "-" : text;
}

bool Unhex(const std::string& text, std::vector<UCHAR>& out) {
    out.clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(UCHAR(hi << 4 | lo));
    }
    return true;
}

bool UnhexName(const std::string& text, std::u16string& out) {
    std::vector<UCHAR> bytes;
    if (!Unhex(text, bytes) || bytes.size() % 2 != 0)
        return false;
    out.assign(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

ULONGLONG Checksum(const std::string& text) {
    ULONGLONG hash = 1469598103934665603ull;
    for (char c : text) {
        hash ^= UCHAR(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

void SerializeKey(const Key& key, int depth, std::string& out) {
    for (const auto& child : key.subkeys) {
        if (child->isVolatile)
            continue;
        out += "K " + std::to_string(depth) + " " + Hex(child->name.data(), child->name.size() * 2) + " " +
               std::to_string(child->lastWrite) + "\n";
        for (const auto& v : child->values) {
            out += "V " + Hex(v.name.data(), v.name.size() * 2) + " " + std::to_string(v.type) + " " +
                   Hex(v.data.data(), v.data.size()) + "\n";
        }
        SerializeKey(*child, depth + 1, out);
    }
}

std::string Serialize(const Key& root) {
    std::string body = std::string(kHeader) + "\n";
    SerializeKey(root, 1, body);
    return body + Printf("E %016llx\n", static_cast<unsigned long long>(Checksum(body)));
}

// Parses a whole store; nullptr when it is not one.
std::unique_ptr<Key> Parse(const std::string& text) {
    size_t end = text.rfind("E ");
    if (text.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n") != 0 || end == std::string::npos ||
        (end > 0 && text[end - 1] != '\n')) {
        return nullptr;
    }
    std::string body = text.substr(0, end);
    if (text.substr(end) != Printf("E %016llx\n", static_cast<unsigned long long>(Checksum(body))))
        return nullptr;

    auto root = std::make_unique<Key>();
    std::vector<Key*> stack{root.get()};
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "K") {
            size_t depth = 0;
            std::string name;
            LONGLONG lastWrite = 0;
            if (!(fields >> depth >> name >> lastWrite) || depth == 0 || depth > stack.size())
                return nullptr;
            auto key = std::make_unique<Key>();
            if (!UnhexName(name, key->name))
                return nullptr;
            key->lastWrite = lastWrite;
            stack.resize(depth);
            Key* raw = key.get();
            stack.back()->subkeys.push_back(std::move(key));
            stack.push_back(raw);
        } else if (kind == "V") {
            std::string name, data;
            ULONG type = 0;
            if (!(fields >> name >> type >> data) || stack.size() < 2)
                return nullptr;
            Value v;
            v.type = type;
            if (!UnhexName(name, v.name) || !Unhex(data, v.data))
                return nullptr;
            stack.back()->values.push_back(std::move(v));
        } else {
            return nullptr;
        }
    }
    AddBaseKeys(*root);
    return root;
}

void LoadLocked(RegistryState& r) {
    r.root = EmptyTree();
    if (r.file.empty())
        return;
    unlink((r.file + ".tmp").c_str());  // a write that never finished
    std::ifstream in(r.file, std::ios::binary);
    if (!in)
        return;
    std::stringstream content;
    content << in.rdbuf();
    std::unique_ptr<Key> loaded = Parse(content.str());
    if (loaded != nullptr) {
        r.root = std::move(loaded);
        return;
    }
    std::string aside;
    for (int n = 1;; ++n) {
        aside = r.file + ".corrupt-" + std::to_string(n);
        struct stat st;
        if (stat(aside.c_str(), &st) != 0)
            break;
    }
    bool moved = std::rename(r.file.c_str(), aside.c_str()) == 0;
    std::string message =
        moved ? "[Registry::Load] store " + r.file + " is corrupt; set aside as " + aside + ", starting empty"
              : "[Registry::Load] store " + r.file + " is corrupt and could not be set aside; starting empty";
    LogLine(message);
    std::fprintf(stderr, "%s\n", message.c_str());
}

bool WriteAll(int fd, const char* data, size_t bytes) {
    while (bytes > 0) {
        ssize_t n = write(fd, data, bytes);
        if (n <= 0)
            return false;
        data += n;
        bytes -= size_t(n);
    }
    return true;
}

// Writes the store; on failure the in-memory tree goes back to what is on disk.
NTSTATUS PersistLocked(RegistryState& r) {
    if (r.file.empty())
        return STATUS_SUCCESS;
    std::string text = Serialize(*r.root);
    std::string temporary = r.file + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok && r.crashAfterBytes >= 0) {
        size_t partial = std::min(text.size(), size_t(r.crashAfterBytes));
        r.crashAfterBytes = -1;
        WriteAll(fd, text.data(), partial);
        close(fd);
        // The machine went down here: what survives is what is on disk.
        std::ifstream in(r.file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        r.root = Parse(content.str());
        if (r.root == nullptr)
            r.root = EmptyTree();
        return STATUS_IO_DEVICE_ERROR;
    }
    ok = ok && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), r.file.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        LogLine("[Registry::Persist] writing " + r.file + " failed; the change is undone");
        LoadLocked(r);
        return STATUS_IO_DEVICE_ERROR;
    }
    std::string dir = r.file.substr(0, r.file.find_last_of('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------ paths

std::u16string FromCounted(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

NTSTATUS SplitPath(POBJECT_ATTRIBUTES attributes, std::vector<std::u16string>& path) {
    if (attributes == nullptr || attributes->ObjectName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = FromCounted(attributes->ObjectName);
    path.clear();
    if (attributes->RootDirectory != nullptr) {
        auto base = LookupHandleAs<KeyObject>(attributes->RootDirectory);
        if (base == nullptr)
            return STATUS_INVALID_HANDLE;
        path = base->path;
        if (!name.empty() && name[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else if (name.empty() || name[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    size_t start = attributes->RootDirectory != nullptr ? 0 : 1;
    while (start <= name.size()) {
        size_t end = name.find(u'\\', start);
        if (end == std::u16string::npos)
            end = name.size();
        std::u16string component = name.substr(start, end - start);
        if (component.empty()) {
            if (end != name.size())
                return STATUS_OBJECT_NAME_INVALID;
        } else {
            path.push_back(component);
        }
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

Key* Resolve(RegistryState& r, const std::vector<std::u16string>& path, size_t count) {
    Key* key = r.root.get();
    for (size_t i = 0; i < count && key != nullptr; ++i)
        key = key->Find(path[i]);
    return key;
}

Key* ResolveHandle(RegistryState& r, HANDLE handle, NTSTATUS& status) {
    auto h = LookupHandleAs<KeyObject>(handle);
    if (h == nullptr) {
        status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    Key* key = Resolve(r, h->path, h->path.size());
    status = key == nullptr ? STATUS_KEY_DELETED : STATUS_SUCCESS;
    return key;
}

// Runs Action on the key behind KeyHandle with the store locked, after the
// checks every handle-based Zw registry call makes first.
template <class F>
NTSTATUS WithOpenKey(const char* Routine, HANDLE KeyHandle, F&& Action) {
    if (!CheckIrql(Routine, PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    NTSTATUS status;
    Key* key = ResolveHandle(r, KeyHandle, status);
    if (key == nullptr)
        return status;
    return Action(r, *key);
}

HANDLE OpenHandle(const std::vector<std::u16string>& path, Key* key) {
    auto h = std::make_shared<KeyObject>();
    // Keep the names as stored, so handles describe the key as created.
    h->path = path;
    (void)key;
    return InsertHandle(std::move(h));
}

// ------------------------------------------------------------ information blocks

struct Output {
    PVOID buffer;
    ULONG length;
    PULONG resultLength;
};

// Fills a fixed part plus variable parts, as the Zw query calls do.
NTSTATUS Emit(const Output& out, const std::vector<UCHAR>& fixed, const std::vector<UCHAR>& whole) {
    if (out.resultLength != nullptr)
        *out.resultLength = ULONG(whole.size());
    if (out.length < fixed.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (out.buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (out.length < whole.size()) {
        std::memcpy(out.buffer, fixed.data(), fixed.size());
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(out.buffer, whole.data(), whole.size());
    return STATUS_SUCCESS;
}

template <typename T>
void Put(std::vector<UCHAR>& bytes, size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T))
        bytes.resize(offset + sizeof(T));
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

void PutBytes(std::vector<UCHAR>& bytes, size_t offset, const void* data, size_t size) {
    if (bytes.size() < offset + size)
        bytes.resize(offset + size);
    if (size > 0)
        std::memcpy(bytes.data() + offset, data, size);
}

NTSTATUS ValueInformation(const Value& v, KEY_VALUE_INFORMATION_CLASS infoClass, const Output& out) {
    std::vector<UCHAR> fixed, whole;
    ULONG nameBytes = ULONG(v.name.size() * sizeof(WCHAR));
    switch (infoClass) {
    case KeyValuePartialInformation:
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, v.type);
        Put<ULONG>(fixed, 8, ULONG(v.data.size()));
        whole = fixed;
        PutBytes(whole, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data), v.data.data(), v.data.size());
        break;
    case KeyValueBasicInformation:
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, v.type);
        Put<ULONG>(fixed, 8, nameBytes);
        whole = fixed;
        PutBytes(whole, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), v.name.data(), nameBytes);
        break;
    case KeyValueFullInformation: {
        ULONG nameOffset = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        ULONG dataOffset = (nameOffset + nameBytes + 7) & ~7u;
        Put<ULONG>(fixed, 0, 0);
        Put<ULONG>(fixed, 4, v.type);
        Put<ULONG>(fixed, 8, dataOffset);
        Put<ULONG>(fixed, 12, ULONG(v.data.size()));
        Put<ULONG>(fixed, 16, nameBytes);
        whole = fixed;
        PutBytes(whole, nameOffset, v.name.data(), nameBytes);
        whole.resize(dataOffset);
        PutBytes(whole, dataOffset, v.data.data(), v.data.size());
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return Emit(out, fixed, whole);
}

NTSTATUS DescribeKey(const Key& k, KEY_INFORMATION_CLASS infoClass, const Output& out) {
    std::vector<UCHAR> fixed, whole;
    ULONG nameBytes = ULONG(k.name.size() * sizeof(WCHAR));
    switch (infoClass) {
    case KeyBasicInformation:
        Put<LONGLONG>(fixed, 0, k.lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, nameBytes);
        whole = fixed;
        PutBytes(whole, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), k.name.data(), nameBytes);
        break;
    case KeyNodeInformation: {
        ULONG nameOffset = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        Put<LONGLONG>(fixed, 0, k.lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, ULONG(-1));  // no class
        Put<ULONG>(fixed, 16, 0);
        Put<ULONG>(fixed, 20, nameBytes);
        whole = fixed;
        PutBytes(whole, nameOffset, k.name.data(), nameBytes);
        break;
    }
    case KeyFullInformation: {
        ULONG maxName = 0, maxValueName = 0, maxValueData = 0;
        for (auto& s : k.subkeys)
            maxName = std::max(maxName, ULONG(s->name.size() * sizeof(WCHAR)));
        for (auto& v : k.values) {
            maxValueName = std::max(maxValueName, ULONG(v.name.size() * sizeof(WCHAR)));
            maxValueData = std::max(maxValueData, ULONG(v.data.size()));
        }
        Put<LONGLONG>(fixed, 0, k.lastWrite);
        Put<ULONG>(fixed, 8, 0);
        Put<ULONG>(fixed, 12, ULONG(-1));
        Put<ULONG>(fixed, 16, 0);
        Put<ULONG>(fixed, 20, ULONG(k.subkeys.size()));
        Put<ULONG>(fixed, 24, maxName);
        Put<ULONG>(fixed, 28, 0);
        Put<ULONG>(fixed, 32, ULONG(k.values.size()));
        Put<ULONG>(fixed, 36, maxValueName);
        Put<ULONG>(fixed, 40, maxValueData);
        whole = fixed;
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return Emit(out, fixed, whole);
}

}  // namespace

void OpenRegistryStore(const std::string& path) {
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    r.file = path;
    r.crashAfterBytes = -1;
    LoadLocked(r);
}

void ResetRegistry() {
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    r.file.clear();
    r.crashAfterBytes = -1;
    r.root = EmptyTree();
}

}  // namespace wdk::detail

using namespace wdk::detail;

namespace wdk {

void SimulateCrashDuringNextRegistryWrite(SIZE_T bytesWritten) {
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    r.crashAfterBytes = static_cast<long long>(bytesWritten);
}

void ReloadRegistry() {
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    LoadLocked(r);
}

}  // namespace wdk

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!CheckIrql("ZwOpenKey", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (KeyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    std::vector<std::u16string> path;
    NTSTATUS status = SplitPath(ObjectAttributes, path);
    if (!NT_SUCCESS(status))
        return status;
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    Key* key = Resolve(r, path, path.size());
    if (key == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = OpenHandle(path, key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    if (!CheckIrql("ZwCreateKey", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (KeyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    std::vector<std::u16string> path;
    NTSTATUS status = SplitPath(ObjectAttributes, path);
    if (!NT_SUCCESS(status))
        return status;
    if (path.empty())
        return STATUS_OBJECT_NAME_INVALID;
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    Key* parent = Resolve(r, path, path.size() - 1);
    if (parent == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Key* key = parent->Find(path.back());
    if (key != nullptr) {
        if (Disposition != nullptr)
            *Disposition = REG_OPENED_EXISTING_KEY;
        *KeyHandle = OpenHandle(path, key);
        return STATUS_SUCCESS;
    }
    if (path.size() <= 2)
        return STATUS_ACCESS_DENIED;  // no new roots
    auto created = std::make_unique<Key>();
    created->name = path.back();
    created->lastWrite = SystemTimeNow();
    created->isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0 || parent->isVolatile;
    key = created.get();
    parent->subkeys.push_back(std::move(created));
    if (!key->isVolatile) {
        status = PersistLocked(r);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (Disposition != nullptr)
        *Disposition = REG_CREATED_NEW_KEY;
    *KeyHandle = OpenHandle(path, key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    if (!CheckIrql("ZwDeleteKey", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    auto h = LookupHandleAs<KeyObject>(KeyHandle);
    if (h == nullptr)
        return STATUS_INVALID_HANDLE;
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    if (h->path.size() <= 2)
        return STATUS_ACCESS_DENIED;
    Key* parent = Resolve(r, h->path, h->path.size() - 1);
    Key* key = parent != nullptr ? parent->Find(h->path.back()) : nullptr;
    if (key == nullptr)
        return STATUS_KEY_DELETED;
    if (!key->subkeys.empty())
        return STATUS_CANNOT_DELETE;
    std::erase_if(parent->subkeys, [&](const std::unique_ptr<Key>& k) { return k.get() == key; });
    return PersistLocked(r);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    // Every change is already on disk; only the handle is checked.
    return WithOpenKey("ZwFlushKey", KeyHandle, [](RegistryState&, Key&) { return STATUS_SUCCESS; });
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    return WithOpenKey("ZwQueryValueKey", KeyHandle, [&](RegistryState&, Key& key) {
        Value* v = key.FindValue(FromCounted(ValueName));
        if (v == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return ValueInformation(*v, KeyValueInformationClass, Output{KeyValueInformation, Length, ResultLength});
    });
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    if (!CheckIrql("ZwSetValueKey", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (Data == nullptr && DataSize != 0)
        return STATUS_INVALID_PARAMETER;
    RegistryState& r = R();
    std::lock_guard<std::mutex> lk(r.lock);
    NTSTATUS status;
    Key* key = ResolveHandle(r, KeyHandle, status);
    if (key == nullptr)
        return status;
    std::u16string name = FromCounted(ValueName);
    std::vector<UCHAR> data(static_cast<UCHAR*>(Data), static_cast<UCHAR*>(Data) + DataSize);
    if (Value* v = key->FindValue(name)) {
        v->type = Type;
        v->data = std::move(data);
    } else {
        key->values.push_back(Value{name, Type, std::move(data)});
    }
    key->lastWrite = SystemTimeNow();
    return key->isVolatile ? STATUS_SUCCESS : PersistLocked(r);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    return WithOpenKey("ZwDeleteValueKey", KeyHandle, [&](RegistryState& r, Key& key) {
        std::u16string name = FromCounted(ValueName);
        size_t before = key.values.size();
        std::erase_if(key.values, [&](const Value& v) { return EqualNoCase(v.name, name); });
        if (key.values.size() == before)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        key.lastWrite = SystemTimeNow();
        return key.isVolatile ? STATUS_SUCCESS : PersistLocked(r);
    });
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    return WithOpenKey("ZwEnumerateKey", KeyHandle, [&](RegistryState&, Key& key) {
        if (Index >= key.subkeys.size())
            return STATUS_NO_MORE_ENTRIES;
        return DescribeKey(*key.subkeys[Index], KeyInformationClass, Output{KeyInformation, Length, ResultLength});
    });
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    return WithOpenKey("ZwEnumerateValueKey", KeyHandle, [&](RegistryState&, Key& key) {
        if (Index >= key.values.size())
            return STATUS_NO_MORE_ENTRIES;
        return ValueInformation(key.values[Index], KeyValueInformationClass,
                                Output{KeyValueInformation, Length, ResultLength});
    });
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    return WithOpenKey("ZwQueryKey", KeyHandle, [&](RegistryState&, Key& key) {
        return DescribeKey(key, KeyInformationClass, Output{KeyInformation, Length, ResultLength});
    });
}
