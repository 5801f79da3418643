// File calls onto host directories: "\SystemRoot\..." lives under the harness's system root and
// "\??\C:\..." (or "\DosDevices\C:\...") under the directory standing for drive C. Path
// components are matched case-insensitively against what exists, as the platform's file
// systems do.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wk::internal {

std::string host_root_for_system();
std::string host_root_for_drive(char letter);

namespace {

// Finds an existing entry of `dir` matching `name` without regard to case.
std::string match_component(const std::string &dir, const std::string &name) {
    struct stat info;
    if (stat((dir + "/" + name).c_str(), &info) == 0) {
        return name;
    }
    DIR *handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return name;
    }
    std::string found = name;
    std::string folded = fold(name);
    while (struct dirent *entry = readdir(handle)) {
        if (fold(entry->d_name) == folded) {
            found = entry->d_name;
            break;
        }
    }
    closedir(handle);
    return found;
}

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!current.empty()) {
                parts.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

} // namespace

std::string host_path_for(const std::string &nt_path, NTSTATUS *status) {
    std::string path = canonical_name(nt_path);
    std::string root;
    std::string rest;
    if (fold(path.substr(0, 12)) == "\\systemroot\\") {
        root = host_root_for_system();
        rest = path.substr(12);
    } else if (path.size() >= 6 && path.rfind("\\??\\", 0) == 0 && path[5] == ':') {
        root = host_root_for_drive(path[4]);
        rest = path.substr(6);
    }
    if (root.empty()) {
        *status = STATUS_OBJECT_PATH_NOT_FOUND;
        return std::string();
    }
    std::vector<std::string> parts = components(rest);
    for (const std::string &part : parts) {
        if (part == "..") {
            *status = STATUS_OBJECT_NAME_INVALID; // no escaping the directory that stands for the volume
            return std::string();
        }
    }
    std::string host = root;
    for (const std::string &part : parts) {
        host += "/" + match_component(host, part);
    }
    *status = STATUS_SUCCESS;
    return host;
}

void files_reset() {}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    (void)AllocationSize;
    (void)FileAttributes;
    (void)ShareAccess;
    (void)EaBuffer;
    (void)EaLength;
    check_irql_at_most(PASSIVE_LEVEL, "ZwCreateFile");
    if (FileHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    std::string nt_path = utf8(ObjectAttributes->ObjectName);
    std::string host = host_path_for(nt_path, &status);
    if (!NT_SUCCESS(status)) {
        IoStatusBlock->Status = status;
        return status;
    }
    struct stat info;
    bool exists = stat(host.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode) && !(CreateOptions & FILE_DIRECTORY_FILE)) {
        IoStatusBlock->Status = STATUS_FILE_IS_A_DIRECTORY;
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    int flags = O_CLOEXEC;
    bool write = (DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    bool read = (DesiredAccess & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    ULONG_PTR information = FILE_OPENED;
    switch (CreateDisposition) {
    case FILE_OPEN:
        if (!exists) {
            IoStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        break;
    case FILE_CREATE:
        if (exists) {
            IoStatusBlock->Status = STATUS_OBJECT_NAME_COLLISION;
            return STATUS_OBJECT_NAME_COLLISION;
        }
        flags |= O_CREAT | O_EXCL;
        information = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        information = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        if (!exists) {
            IoStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        flags |= O_TRUNC;
        information = FILE_OVERWRITTEN;
        break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        information = exists ? (CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                             : FILE_CREATED;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (write && (flags & O_TRUNC) == 0 && !(DesiredAccess & FILE_WRITE_DATA) &&
        (DesiredAccess & FILE_APPEND_DATA)) {
        flags |= O_APPEND;
    }
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
        status = errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
        IoStatusBlock->Status = status;
        return status;
    }
    HandleEntry entry;
    entry.kind = HandleKind::HostFile;
    entry.fd = fd;
    entry.path = nt_path;
    entry.owner = context().driver;
    entry.access = DesiredAccess;
    *FileHandle = handle_insert(entry);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = information;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, nullptr, 0);
}

static NTSTATUS host_fd(HANDLE FileHandle, int *fd) {
    HandleEntry entry;
    if (!handle_lookup(FileHandle, &entry) || entry.kind != HandleKind::HostFile) {
        violation("invalid-handle", nullptr, "ZwFile", "%p is not an open file handle", FileHandle);
        return STATUS_INVALID_HANDLE;
    }
    *fd = entry.fd;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                           PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)Event;
    (void)ApcRoutine;
    (void)ApcContext;
    (void)Key;
    check_irql_at_most(PASSIVE_LEVEL, "ZwWriteFile");
    int fd;
    NTSTATUS status = host_fd(FileHandle, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ssize_t written;
    if (ByteOffset == nullptr ||
        (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
        written = ::write(fd, Buffer, Length);
    } else if (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
        if (::lseek(fd, 0, SEEK_END) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        written = ::write(fd, Buffer, Length);
    } else {
        written = ::pwrite(fd, Buffer, Length, ByteOffset->QuadPart);
    }
    if (written < 0) {
        IoStatusBlock->Status = STATUS_ACCESS_DENIED;
        IoStatusBlock->Information = 0;
        return STATUS_ACCESS_DENIED;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = static_cast<ULONG_PTR>(written);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                          PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)Event;
    (void)ApcRoutine;
    (void)ApcContext;
    (void)Key;
    check_irql_at_most(PASSIVE_LEVEL, "ZwReadFile");
    int fd;
    NTSTATUS status = host_fd(FileHandle, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ssize_t got = ByteOffset != nullptr && ByteOffset->HighPart != -1
                      ? ::pread(fd, Buffer, Length, ByteOffset->QuadPart)
                      : ::read(fd, Buffer, Length);
    if (got < 0) {
        IoStatusBlock->Status = STATUS_ACCESS_DENIED;
        return STATUS_ACCESS_DENIED;
    }
    if (got == 0 && Length != 0) {
        IoStatusBlock->Status = STATUS_END_OF_FILE;
        IoStatusBlock->Information = 0;
        return STATUS_END_OF_FILE;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = static_cast<ULONG_PTR>(got);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FileInformation, ULONG Length,
                                      FILE_INFORMATION_CLASS FileInformationClass) {
    check_irql_at_most(PASSIVE_LEVEL, "ZwQueryInformationFile");
    int fd;
    NTSTATUS status = host_fd(FileHandle, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (FileInformationClass == FileStandardInformation) {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        auto *out = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
        std::memset(out, 0, sizeof *out);
        out->EndOfFile.QuadPart = info.st_size;
        out->AllocationSize.QuadPart = info.st_blocks * 512;
        out->NumberOfLinks = static_cast<ULONG>(info.st_nlink);
        out->Directory = S_ISDIR(info.st_mode) ? TRUE : FALSE;
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = sizeof *out;
        return STATUS_SUCCESS;
    }
    if (FileInformationClass == FilePositionInformation) {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        auto *out = static_cast<PFILE_POSITION_INFORMATION>(FileInformation);
        out->CurrentByteOffset.QuadPart = ::lseek(fd, 0, SEEK_CUR);
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = sizeof *out;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    int fd;
    NTSTATUS status = host_fd(FileHandle, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ::fsync(fd);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

} // extern "C"
