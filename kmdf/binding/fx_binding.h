/*
 * The binding layer: how a driver written against the framework's interface (wdf_api.h) reaches
 * the platform's framework in a real image. The framework loader binds the image at load and hands
 * back the framework's function table and the driver's globals; every framework call then goes
 * through the table at the function's index, with the globals first.
 *
 * Only the real images link this layer; on the host the same driver sources link the framework
 * stand-in instead. The host tests link it against a recording table.
 */
#ifndef KMDF_FX_BINDING_H
#define KMDF_FX_BINDING_H

#include "fx_binary_facts.h"
#include "wdf_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- What the loader and the framework exchange with the image ----------------------------------- */

typedef VOID (*WDFFUNC)(VOID);

typedef struct _WDF_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
} WDF_VERSION;

typedef struct _WDF_BIND_INFO {
    ULONG Size;
    PWCHAR Component;
    WDF_VERSION Version;
    ULONG FuncCount;
    /*
     * The client's table. For a client of a released size up to the 1.13 table's the bind copies
     * FuncCount entries into it (this image: 396 entries of its own); only for a larger client it
     * stores the address of the framework's table in its first entry (fx_binary_facts.h, REGISTER).
     */
    WDFFUNC *FuncTable;
    PVOID Module; /* the loader's own, for diagnostics */
} WDF_BIND_INFO, *PWDF_BIND_INFO;

#define WDF_DRIVER_GLOBALS_NAME_LEN 32

typedef struct _WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[WDF_DRIVER_GLOBALS_NAME_LEN];
    /* TRUE: the image's entry puts its own unload in front of the driver object's, to unbind. */
    BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

typedef PVOID WDF_COMPONENT_GLOBALS, *PWDF_COMPONENT_GLOBALS;

/* The loader's two services, as the image calls them. */
typedef NTSTATUS(NTAPI *PFN_FX_VERSION_BIND)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                             PWDF_BIND_INFO BindInfo,
                                             PWDF_COMPONENT_GLOBALS *ComponentGlobals);
typedef NTSTATUS(NTAPI *PFN_FX_VERSION_UNBIND)(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                               PWDF_COMPONENT_GLOBALS ComponentGlobals);

typedef struct _FX_LOADER {
    PFN_FX_VERSION_BIND Bind;
    PFN_FX_VERSION_UNBIND Unbind;
} FX_LOADER;

/* ---- State of the bound image ----------------------------------------------------------------- */

/* Filled by the bind: the image's copy of the framework's 1.9 table, and this driver's globals. */
extern WDFFUNC FxFunctionTable[FX_TABLE_ENTRIES_V1_9];
extern PWDF_DRIVER_GLOBALS FxDriverGlobals;

/*
 * The bind record this image presents: 1.9, the 1.9 table's size, the table above. It is data of
 * the image from the start (not filled at run time), so a check of the image's file finds it.
 */
PWDF_BIND_INFO FxBindingInfo(VOID);

/*
 * The image's start: binds through Loader, runs DriverInitialize (the driver's DriverEntry) and
 * unbinds again when it fails. On success, and when the globals ask for it, the driver object's
 * unload routine is displaced by one that runs it and then unbinds. Returns the bind's failure
 * or DriverInitialize's status.
 */
NTSTATUS FxBindingStart(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, const FX_LOADER *Loader,
                        PDRIVER_INITIALIZE DriverInitialize);

#ifdef __cplusplus
}

/* ---- Calls through the table ------------------------------------------------------------------ */

/*
 * The table entry at Index for a function declared as Signature, called with the globals first.
 * Table functions are NTAPI: callee-cleans on 32-bit x86, like all of the platform's kernel code.
 */
template <unsigned Index, typename Signature> struct FxBound;
template <unsigned Index, typename Result, typename... Parameters>
struct FxBound<Index, Result(Parameters...)> {
    using Entry = Result(NTAPI *)(PWDF_DRIVER_GLOBALS, Parameters...);
    static constexpr unsigned ParameterCount = sizeof...(Parameters);
    static Result Call(Parameters... parameters) {
        // The image's own table, indexed directly. Through an integer: the table holds entries of
        // every type under one pointer type.
        Entry entry = reinterpret_cast<Entry>(reinterpret_cast<ULONG_PTR>(FxFunctionTable[Index]));
        return entry(FxDriverGlobals, parameters...);
    }
};
#endif

#endif /* KMDF_FX_BINDING_H */
