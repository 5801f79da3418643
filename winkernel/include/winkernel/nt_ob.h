/*
 * The object manager: object attributes, handles and references. Handles name kernel objects
 * (threads, registry keys, files); ZwClose closes any of them, and an object lives until its last
 * handle is closed and its last reference dropped.
 */
#ifndef WINKERNEL_NT_OB_H
#define WINKERNEL_NT_OB_H

#include "nt_ke.h"

/* Describes how kernel objects are named, opened and kept alive. A caller fills OBJECT_ATTRIBUTES
   and passes it to a create or open call, which returns a handle. ObReferenceObjectByHandle turns
   that handle into a pointer with its own reference, so the handle can be closed while the pointer
   stays usable. Each reference must be dropped with ObDereferenceObject, separately from ZwClose. */
WK_BEGIN_DECLS

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    /* Held by pointer, so the UNICODE_STRING and its buffer must outlive the call that uses these
       attributes. */
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES *PCOBJECT_ATTRIBUTES;

/* The arguments come in the order name, attributes, root, security, which is not the field order.
   The macro evaluates p several times, so pass an expression without side effects; do/while (0)
   makes it a single statement under an unbraced if. */
#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

/* Access rights. */
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
/* The read, write and execute standard rights are the same bit, so they can't tell the three
   apart; the object-specific bits do that. */
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
/* Works out as 0x000F0000 | 0x00100000 | 0xFFFF = 0x001FFFFF. */
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef struct _OBJECT_TYPE *POBJECT_TYPE;
typedef POBJECT_TYPE *PPOBJECT_TYPE;
/* These are pointers to the type pointer, so callers pass *PsThreadType as ObjectType. */
extern POBJECT_TYPE *PsThreadType;
extern POBJECT_TYPE *IoFileObjectType;
extern POBJECT_TYPE *ExEventObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

/* Checks the handle against ObjectType and fails on a mismatch. Only a successful call adds a
   reference that must be dropped later. */
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                     PVOID *Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
/* The object may be gone once this returns, so the pointer must not be used afterwards unless
   another reference is held. */
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
NTKERNELAPI NTSTATUS NTAPI NtClose(HANDLE Handle);
NTKERNELAPI KPROCESSOR_MODE NTAPI ExGetPreviousMode(VOID);

WK_END_DECLS

#endif /* WINKERNEL_NT_OB_H */
