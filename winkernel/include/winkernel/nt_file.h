/*
 * File calls. "\SystemRoot" and "\??\C:" are directories of the host chosen by the harness, so a
 * driver's log file is a real file a test can read back.
 */
#ifndef WINKERNEL_NT_FILE_H
#define WINKERNEL_NT_FILE_H

#include "nt_io.h"

/* Declares the file half of the Zw interface: a create or open call yields a handle, the read,
   write, query and flush calls take it, and ZwClose ends its life. Results come back twice, as the
   returned NTSTATUS and in the caller's IO_STATUS_BLOCK, whose Information field holds the byte
   count after a transfer. */
WK_BEGIN_DECLS

NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                     ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                     ULONG EaLength);
/* Opens existing files only; creating or overwriting needs ZwCreateFile with its
   CreateDisposition. */
NTSYSAPI NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                   POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                   ULONG ShareAccess, ULONG OpenOptions);
/* Length counts bytes, not characters, so a WCHAR string needs its character count doubled. */
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                    PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
/* A read may deliver fewer bytes than Length, so use IoStatusBlock->Information as the valid size. */
NTSYSAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                   PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
/* FileInformationClass decides which structure FileInformation must point to, and Length is that
   buffer's size. */
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

WK_END_DECLS

#endif /* WINKERNEL_NT_FILE_H */
