// Files: kernel paths mapped into the machine's folders, with every path that
// would lead out of them refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "wdk/zw.h"

namespace {

// The status block's layout (the I/O manager's header defines the type).
struct StatusBlock {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};

void Complete(PIO_STATUS_BLOCK block, NTSTATUS status, ULONG_PTR information) {
    if (block == nullptr)
        return;
    auto* b = reinterpret_cast<StatusBlock*>(block);
    b->Status = status;
    b->Information = information;
}

}  // namespace

namespace wdk::detail {

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto c = UCHAR(text[i]);
        char32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        ++i;
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
            cp = (cp << 6) | (UCHAR(text[i]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

namespace {

struct FilesState {
    std::mutex lock;
    MachineRoots roots;
    std::string writeHookSuffix;
    FileWriteHook writeHook;
};

FilesState& F() {
    static FilesState* f = new FilesState;
    return *f;
}

struct FileObject : HandleObject {
    int fd = -1;
    LONGLONG position = 0;
    bool canRead = false;
    bool canWrite = false;
    bool directory = false;
    std::string path;
    ~FileObject() override {
        if (fd >= 0)
            close(fd);
    }
    std::string Describe() const override { return "file " + path; }
};

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsDeviceName(const std::u16string& component) {
    std::u16string stem = component.substr(0, component.find(u'.'));
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    for (const char16_t* name : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (EqualNoCase(stem, name))
            return true;
    if (stem.size() == 4 && (EqualNoCase(stem.substr(0, 3), u"COM") || EqualNoCase(stem.substr(0, 3), u"LPT")) &&
        stem[3] >= u'0' && stem[3] <= u'9') {
        return true;
    }
    return false;
}

// Maps a kernel path to a host path inside the machine's folders.
NTSTATUS MapPath(const std::u16string& name, std::string& hostPath, bool& exists) {
    MachineRoots roots;
    {
        std::lock_guard<std::mutex> lk(F().lock);
        roots = F().roots;
    }
    std::string root;
    std::u16string rest;
    bool matched = false;
    static const std::u16string driveCPrefixes[] = {u"\\DosDevices\\C:", u"\\??\\C:", u"\\GLOBAL??\\C:"};
    if (StartsWithNoCase(name, u"\\SystemRoot") && (name.size() == 11 || name[11] == u'\\')) {
        root = roots.systemRoot;
        rest = name.substr(11);
        matched = true;
    } else {
        for (const auto& prefix : driveCPrefixes) {
            if (StartsWithNoCase(name, prefix) && (name.size() == prefix.size() || name[prefix.size()] == u'\\')) {
                root = roots.driveC;
                rest = name.substr(prefix.size());
                matched = true;
                break;
            }
        }
        if (!matched) {
            // Devices, other drives, anything else of the object namespace.
            return name.empty() || name[0] != u'\\' ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_ACCESS_DENIED;
        }
    }
    if (root.empty())
        return STATUS_OBJECT_PATH_NOT_FOUND;

    std::vector<std::u16string> components;
    size_t start = rest.empty() ? 0 : 1;
    while (start < rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos)
            end = rest.size();
        components.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& c : components) {
        if (c.empty() || c == u"." || c == u"..")
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        for (char16_t ch : c) {
            if (ch < 0x20 || ch == u'/' || ch == u':' || ch == u'*' || ch == u'?' || ch == u'"' || ch == u'<' ||
                ch == u'>' || ch == u'|') {
                return STATUS_OBJECT_NAME_INVALID;
            }
        }
        if (IsDeviceName(c))
            return STATUS_ACCESS_DENIED;
    }

    char resolvedRoot[PATH_MAX];
    if (realpath(root.c_str(), resolvedRoot) == nullptr)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::string current = resolvedRoot;
    exists = true;
    for (size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        std::string match;
        if (DIR* dir = opendir(current.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string entryName = entry->d_name;
                if (entryName == "." || entryName == "..")
                    continue;
                if (EqualNoCase(FromUtf8(entryName), components[i])) {
                    match = entryName;
                    break;
                }
            }
            closedir(dir);
        } else {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (match.empty()) {
            if (!last)
                return STATUS_OBJECT_PATH_NOT_FOUND;
            current += "/" + ToUtf8(components[i]);
            exists = false;
            break;
        }
        current += "/" + match;
        struct stat st;
        if (lstat(current.c_str(), &st) != 0)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        if (S_ISLNK(st.st_mode))
            return STATUS_ACCESS_DENIED;  // a link may lead anywhere
        if (!last && !S_ISDIR(st.st_mode))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return STATUS_ACCESS_DENIED;
    }
    hostPath = current;
    return STATUS_SUCCESS;
}

bool Wants(ACCESS_MASK access, ACCESS_MASK bits) {
    return (access & bits) != 0;
}

}  // namespace

void ResetFiles() {
    std::lock_guard<std::mutex> lk(F().lock);
    F().roots = MachineRoots{};
    F().writeHookSuffix.clear();
    F().writeHook = nullptr;
}

}  // namespace wdk::detail

using namespace wdk::detail;

namespace wdk {

void SetFileWriteHook(const std::string& pathSuffix, FileWriteHook hook) {
    std::lock_guard<std::mutex> lk(F().lock);
    F().writeHookSuffix = pathSuffix;
    F().writeHook = std::move(hook);
}

void SetMachineRoots(const MachineRoots& roots) {
    MachineRoots copy = roots;
    if (copy.systemRoot.empty() && !copy.driveC.empty())
        copy.systemRoot = copy.driveC + "/windows";
    {
        std::lock_guard<std::mutex> lk(F().lock);
        F().roots = copy;
    }
    OpenRegistryStore(copy.registryFile);
}

const MachineRoots& GetMachineRoots() {
    return F().roots;
}

}  // namespace wdk

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    if (!CheckIrql("ZwCreateFile", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (FileHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        CreateDisposition > FILE_OVERWRITE_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    if (ObjectAttributes->RootDirectory != nullptr)
        return STATUS_NOT_SUPPORTED;
    const UNICODE_STRING* objectName = ObjectAttributes->ObjectName;
    std::u16string name(reinterpret_cast<const char16_t*>(objectName->Buffer), objectName->Length / sizeof(WCHAR));
    std::string path;
    bool exists = false;
    NTSTATUS status = MapPath(name, path, exists);
    if (!NT_SUCCESS(status)) {
        Complete(IoStatusBlock, status, 0);
        return status;
    }

    bool wantDirectory = (CreateOptions & FILE_DIRECTORY_FILE) != 0;
    bool isDirectory = false;
    if (exists) {
        struct stat st;
        isDirectory = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    ULONG_PTR information = FILE_OPENED;
    auto fail = [&](NTSTATUS s) {
        Complete(IoStatusBlock, s, 0);
        return s;
    };
    if (exists) {
        if (CreateDisposition == FILE_CREATE)
            return fail(STATUS_OBJECT_NAME_COLLISION);
        if (isDirectory && (CreateOptions & FILE_NON_DIRECTORY_FILE))
            return fail(STATUS_FILE_IS_A_DIRECTORY);
        if (!isDirectory && wantDirectory)
            return fail(STATUS_NOT_A_DIRECTORY);
    } else if (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE) {
        return fail(STATUS_OBJECT_NAME_NOT_FOUND);
    }

    auto file = std::make_shared<FileObject>();
    file->path = path;
    file->canRead = Wants(DesiredAccess, GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    file->canWrite = Wants(DesiredAccess, GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    if (wantDirectory || isDirectory) {
        if (!exists) {
            if (mkdir(path.c_str(), 0755) != 0)
                return fail(STATUS_ACCESS_DENIED);
            information = FILE_CREATED;
        }
        file->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        file->directory = true;
    } else {
        int flags = O_NOFOLLOW | O_CLOEXEC | (file->canWrite ? O_RDWR : O_RDONLY);
        if (!exists) {
            flags |= O_CREAT | O_EXCL;
            if (!file->canWrite)
                flags = (flags & ~O_RDONLY) | O_RDWR;
            information = FILE_CREATED;
        } else if (CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
                   CreateDisposition == FILE_OVERWRITE_IF) {
            flags = (flags & ~O_RDONLY) | O_RDWR | O_TRUNC;
            information = CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
        }
        file->fd = open(path.c_str(), flags, 0644);
    }
    if (file->fd < 0)
        return fail(errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_ACCESS_DENIED);
    *FileHandle = InsertHandle(std::move(file));
    Complete(IoStatusBlock, STATUS_SUCCESS, information);
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                        OpenOptions, nullptr, 0);
}

namespace {

std::shared_ptr<FileObject> FileFor(HANDLE handle) {
    return LookupHandleAs<FileObject>(handle);
}

bool UseCurrentPosition(PLARGE_INTEGER offset) {
    return offset == nullptr || (offset->HighPart == -1 && offset->LowPart == FILE_USE_FILE_POINTER_POSITION);
}

}  // namespace

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    if (!CheckIrql("ZwReadFile", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    auto file = FileFor(FileHandle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    if (file->directory)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!file->canRead)
        return STATUS_ACCESS_DENIED;
    LONGLONG offset = UseCurrentPosition(ByteOffset) ? file->position : ByteOffset->QuadPart;
    if (offset < 0)
        return STATUS_INVALID_PARAMETER;
    ssize_t n = pread(file->fd, Buffer, Length, off_t(offset));
    if (n < 0) {
        Complete(IoStatusBlock, STATUS_IO_DEVICE_ERROR, 0);
        return STATUS_IO_DEVICE_ERROR;
    }
    file->position = offset + n;
    if (n == 0 && Length > 0) {
        Complete(IoStatusBlock, STATUS_END_OF_FILE, 0);
        return STATUS_END_OF_FILE;
    }
    Complete(IoStatusBlock, STATUS_SUCCESS, ULONG_PTR(n));
    return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
    if (!CheckIrql("ZwWriteFile", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    auto file = FileFor(FileHandle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    if (file->directory)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!file->canWrite)
        return STATUS_ACCESS_DENIED;
    wdk::FileWriteHook hook;
    {
        std::lock_guard<std::mutex> lk(F().lock);
        const std::string& suffix = F().writeHookSuffix;
        if (F().writeHook && file->path.size() >= suffix.size() &&
            file->path.compare(file->path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            hook = F().writeHook;
        }
    }
    if (hook) {
        // Outside the lock: the hook may wait on the clock.
        NTSTATUS hooked = hook(Length);
        if (!NT_SUCCESS(hooked)) {
            Complete(IoStatusBlock, hooked, 0);
            return hooked;
        }
    }
    LONGLONG offset;
    if (ByteOffset != nullptr && ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return STATUS_IO_DEVICE_ERROR;
        offset = st.st_size;
    } else {
        offset = UseCurrentPosition(ByteOffset) ? file->position : ByteOffset->QuadPart;
    }
    if (offset < 0)
        return STATUS_INVALID_PARAMETER;
    const auto* data = static_cast<const char*>(Buffer);
    ULONG written = 0;
    while (written < Length) {
        ssize_t n = pwrite(file->fd, data + written, Length - written, off_t(offset + written));
        if (n <= 0) {
            NTSTATUS status = errno == ENOSPC ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR;
            Complete(IoStatusBlock, status, written);
            return status;
        }
        written += ULONG(n);
    }
    file->position = offset + written;
    Complete(IoStatusBlock, STATUS_SUCCESS, written);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    if (!CheckIrql("ZwQueryInformationFile", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    auto file = FileFor(FileHandle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    switch (FileInformationClass) {
    case FileStandardInformation: {
        if (Length < sizeof(FILE_STANDARD_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return STATUS_IO_DEVICE_ERROR;
        auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
        info->AllocationSize.QuadPart = LONGLONG(st.st_blocks) * 512;
        info->EndOfFile.QuadPart = file->directory ? 0 : LONGLONG(st.st_size);
        info->NumberOfLinks = ULONG(st.st_nlink);
        info->DeletePending = FALSE;
        info->Directory = file->directory ? TRUE : FALSE;
        Complete(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
        return STATUS_SUCCESS;
    }
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart = file->position;
        Complete(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
    if (!CheckIrql("ZwSetInformationFile", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    auto file = FileFor(FileHandle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    switch (FileInformationClass) {
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        LONGLONG position = static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart;
        if (position < 0)
            return STATUS_INVALID_PARAMETER;
        file->position = position;
        Complete(IoStatusBlock, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    case FileEndOfFileInformation: {
        if (Length < sizeof(FILE_END_OF_FILE_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        if (!file->canWrite)
            return STATUS_ACCESS_DENIED;
        LONGLONG end = static_cast<PFILE_END_OF_FILE_INFORMATION>(FileInformation)->EndOfFile.QuadPart;
        if (end < 0 || ftruncate(file->fd, off_t(end)) != 0)
            return STATUS_INVALID_PARAMETER;
        Complete(IoStatusBlock, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}
