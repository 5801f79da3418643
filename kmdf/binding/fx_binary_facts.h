/*
 * The framework's binary interface, version 1.9, for 32-bit x86 and x86-64: the one table of
 * facts the binding layer and the layout checks are written from.
 *
 * Every row names its source (the last column), one of:
 *
 *   FUNCENUM  public include header wdffuncenum.h (folder src/publicinc/wdf/kmdf/1.19 of the
 *             framework's open-source repository, Windows-Driver-Frameworks): the index of each
 *             function in the function table. Indices are only ever appended, so a 1.9 function
 *             has the same index in every later table.
 *   V19       private header src/framework/kmdf/inc/private/wdf19.h of the same repository: the
 *             number of entries of the 1.9 table (396) and the 1.9 field list of every structure.
 *             The sizes and offsets below are computed from those field lists with the platform's
 *             natural alignment: 4-byte pointers and size_t on x86, 8-byte on x86-64, ULONG,
 *             enums and NTSTATUS 4 bytes, LONGLONG 8 bytes aligned to 8 on both.
 *   SIZES     the table sizes of the other released versions, each from the first lines of its
 *             private header in the same folder (wdf10.h, wdf11.h, wdf15.h, wdf111.h, wdf113.h,
 *             wdf115.h; 1.7 has 1.5's size).
 *   LOADER    private header src/framework/shared/inc/private/common/fxldr.h of the same
 *             repository: the bind information record, the version record and the parameters of
 *             the loader's WdfVersionBind and WdfVersionUnbind.
 *   REGISTER  the framework's client registration, FxLibraryCommonRegisterClient in
 *             src/framework/kmdf/src/librarycommon/fxlibrarycommon.cpp of the same repository:
 *             how the bind fills the record's FuncTable. A client whose FuncCount is at most the
 *             1.13 table's size must give one of the released sizes, and gets that many entries
 *             copied into the memory FuncTable points at; a client above it gets the address of
 *             the framework's own table written there; a count above the framework's own table is
 *             refused (STATUS_INVALID_PARAMETER), as is a NULL FuncTable.
 *   GLOBALS   the 1.9 field list of the driver globals record in wdf19.h (as V19).
 *   WDFH      public include header wdf.h (folder src/publicinc/wdf/kmdf/1.19): the functions the
 *             public headers define inline rather than call through the table.
 *   IMAGES    what bound framework images carry and debuggers list: the component name
 *             "KmdfLibrary" and clients of 1.9 bound as version 1.9, build 7600.
 *
 * Calling convention (all of the platform's kernel code on 32-bit x86 is built with the
 * callee-cleans convention by default): every table function and every driver callback is
 * __stdcall on x86; x86-64 has one convention. Table functions take the driver globals first.
 *
 * Columns: sizes and offsets as (x86, x86-64).
 */
#ifndef KMDF_FX_BINARY_FACTS_H
#define KMDF_FX_BINARY_FACTS_H

/* ---- The bind ---------------------------------------------------------------------------------- */

#define FX_FRAMEWORK_COMPONENT L"KmdfLibrary" /* IMAGES */
#define FX_FRAMEWORK_MAJOR 1                  /* V19 */
#define FX_FRAMEWORK_MINOR 9                  /* V19 */
#define FX_FRAMEWORK_BUILD 7600               /* IMAGES */
#define FX_TABLE_ENTRIES_V1_9 396             /* V19 */

/* The released table sizes the framework accepts from a client that gets its entries copied. */
#define FX_TABLE_ENTRIES_V1_0 383  /* SIZES */
#define FX_TABLE_ENTRIES_V1_1 386  /* SIZES */
#define FX_TABLE_ENTRIES_V1_5 387  /* SIZES (1.7 too) */
#define FX_TABLE_ENTRIES_V1_11 432 /* SIZES */
#define FX_TABLE_ENTRIES_V1_13 438 /* SIZES, REGISTER: the largest client whose table is copied */
#define FX_TABLE_ENTRIES_V1_15 444 /* SIZES */

/*
 * FX_FUNCTION(Name, TableIndex, ParameterCount, Source): every function of the framework's
 * interface as kmdf/include declares it that is a table entry on the platform. A function newly
 * declared there gets its row here (index from FUNCENUM; the parameter count is that of its
 * declaration, checked when the binding compiles) and nothing else; a driver calling a function
 * without a row leaves its image unlinked.
 */
#define FX_BOUND_FUNCTIONS(FX_FUNCTION)                                                                      \
    FX_FUNCTION(WdfDeviceWdmGetDeviceObject, 31, 1, FUNCENUM)                                                \
    FX_FUNCTION(WdfDeviceWdmGetAttachedDevice, 32, 1, FUNCENUM)                                              \
    FX_FUNCTION(WdfDeviceWdmGetPhysicalDevice, 33, 1, FUNCENUM)                                              \
    FX_FUNCTION(WdfDeviceGetDriver, 39, 1, FUNCENUM)                                                         \
    FX_FUNCTION(WdfDeviceRetrieveDeviceName, 40, 2, FUNCENUM)                                                \
    FX_FUNCTION(WdfDeviceGetIoTarget, 42, 1, FUNCENUM)                                                       \
    FX_FUNCTION(WdfDeviceOpenRegistryKey, 48, 5, FUNCENUM)                                                   \
    FX_FUNCTION(WdfDeviceInitSetPnpPowerEventCallbacks, 55, 2, FUNCENUM)                                     \
    FX_FUNCTION(WdfDeviceInitSetPowerPolicyOwnership, 57, 2, FUNCENUM)                                       \
    FX_FUNCTION(WdfDeviceInitSetIoType, 61, 2, FUNCENUM)                                                     \
    FX_FUNCTION(WdfDeviceInitSetExclusive, 62, 2, FUNCENUM)                                                  \
    FX_FUNCTION(WdfDeviceInitSetPowerNotPageable, 63, 1, FUNCENUM)                                           \
    FX_FUNCTION(WdfDeviceInitSetPowerPageable, 64, 1, FUNCENUM)                                              \
    FX_FUNCTION(WdfDeviceInitSetDeviceType, 66, 2, FUNCENUM)                                                 \
    FX_FUNCTION(WdfDeviceInitAssignName, 67, 2, FUNCENUM)                                                    \
    FX_FUNCTION(WdfDeviceInitSetCharacteristics, 70, 3, FUNCENUM)                                            \
    FX_FUNCTION(WdfDeviceInitSetFileObjectConfig, 71, 3, FUNCENUM)                                           \
    FX_FUNCTION(WdfDeviceInitSetRequestAttributes, 72, 2, FUNCENUM)                                          \
    FX_FUNCTION(WdfDeviceCreate, 75, 3, FUNCENUM)                                                            \
    FX_FUNCTION(WdfDeviceSetStaticStopRemove, 76, 2, FUNCENUM)                                               \
    FX_FUNCTION(WdfDeviceCreateDeviceInterface, 77, 3, FUNCENUM)                                             \
    FX_FUNCTION(WdfDeviceSetDeviceInterfaceState, 78, 4, FUNCENUM)                                           \
    FX_FUNCTION(WdfDeviceCreateSymbolicLink, 80, 2, FUNCENUM)                                                \
    FX_FUNCTION(WdfDeviceSetPnpCapabilities, 83, 2, FUNCENUM)                                                \
    FX_FUNCTION(WdfDeviceGetDefaultQueue, 92, 1, FUNCENUM)                                                   \
    FX_FUNCTION(WdfDeviceConfigureRequestDispatching, 93, 3, FUNCENUM)                                       \
    FX_FUNCTION(WdfDpcCreate, 111, 3, FUNCENUM)                                                              \
    FX_FUNCTION(WdfDpcEnqueue, 112, 1, FUNCENUM)                                                             \
    FX_FUNCTION(WdfDpcCancel, 113, 2, FUNCENUM)                                                              \
    FX_FUNCTION(WdfDpcGetParentObject, 114, 1, FUNCENUM)                                                     \
    FX_FUNCTION(WdfDpcWdmGetDpc, 115, 1, FUNCENUM)                                                           \
    FX_FUNCTION(WdfDriverCreate, 116, 5, FUNCENUM)                                                           \
    FX_FUNCTION(WdfDriverGetRegistryPath, 117, 1, FUNCENUM)                                                  \
    FX_FUNCTION(WdfDriverWdmGetDriverObject, 118, 1, FUNCENUM)                                               \
    FX_FUNCTION(WdfDriverOpenParametersRegistryKey, 119, 4, FUNCENUM)                                        \
    FX_FUNCTION(WdfFileObjectGetDevice, 139, 1, FUNCENUM)                                                    \
    FX_FUNCTION(WdfFileObjectWdmGetFileObject, 140, 1, FUNCENUM)                                             \
    FX_FUNCTION(WdfIoQueueCreate, 152, 4, FUNCENUM)                                                          \
    FX_FUNCTION(WdfIoQueueStart, 154, 1, FUNCENUM)                                                           \
    FX_FUNCTION(WdfIoQueueStopSynchronously, 156, 1, FUNCENUM)                                               \
    FX_FUNCTION(WdfIoQueueGetDevice, 157, 1, FUNCENUM)                                                       \
    FX_FUNCTION(WdfIoQueueRetrieveNextRequest, 158, 2, FUNCENUM)                                             \
    FX_FUNCTION(WdfIoQueueRetrieveRequestByFileObject, 159, 3, FUNCENUM)                                     \
    FX_FUNCTION(WdfIoQueuePurgeSynchronously, 164, 1, FUNCENUM)                                              \
    FX_FUNCTION(WdfIoTargetStart, 171, 1, FUNCENUM)                                                          \
    FX_FUNCTION(WdfIoTargetStop, 172, 2, FUNCENUM)                                                           \
    FX_FUNCTION(WdfIoTargetGetState, 173, 1, FUNCENUM)                                                       \
    FX_FUNCTION(WdfIoTargetGetDevice, 174, 1, FUNCENUM)                                                      \
    FX_FUNCTION(WdfIoTargetWdmGetTargetDeviceObject, 178, 1, FUNCENUM)                                       \
    FX_FUNCTION(WdfMemoryCreate, 192, 6, FUNCENUM)                                                           \
    FX_FUNCTION(WdfMemoryCreatePreallocated, 193, 4, FUNCENUM)                                               \
    FX_FUNCTION(WdfMemoryGetBuffer, 194, 2, FUNCENUM)                                                        \
    FX_FUNCTION(WdfMemoryCopyToBuffer, 196, 4, FUNCENUM)                                                     \
    FX_FUNCTION(WdfMemoryCopyFromBuffer, 197, 4, FUNCENUM)                                                   \
    FX_FUNCTION(WdfObjectGetTypedContextWorker, 202, 2, FUNCENUM)                                            \
    FX_FUNCTION(WdfObjectAllocateContext, 203, 3, FUNCENUM)                                                  \
    FX_FUNCTION(WdfObjectContextGetObject, 204, 1, FUNCENUM)                                                 \
    FX_FUNCTION(WdfObjectReferenceActual, 205, 4, FUNCENUM)                                                  \
    FX_FUNCTION(WdfObjectDereferenceActual, 206, 4, FUNCENUM)                                                \
    FX_FUNCTION(WdfObjectDelete, 208, 1, FUNCENUM)                                                           \
    FX_FUNCTION(WdfRegistryOpenKey, 229, 5, FUNCENUM)                                                        \
    FX_FUNCTION(WdfRegistryClose, 231, 1, FUNCENUM)                                                          \
    FX_FUNCTION(WdfRegistryWdmGetHandle, 232, 1, FUNCENUM)                                                   \
    FX_FUNCTION(WdfRegistryQueryValue, 235, 6, FUNCENUM)                                                     \
    FX_FUNCTION(WdfRegistryQueryUnicodeString, 238, 4, FUNCENUM)                                             \
    FX_FUNCTION(WdfRegistryQueryULong, 240, 3, FUNCENUM)                                                     \
    FX_FUNCTION(WdfRegistryAssignUnicodeString, 244, 3, FUNCENUM)                                            \
    FX_FUNCTION(WdfRegistryAssignULong, 246, 3, FUNCENUM)                                                    \
    FX_FUNCTION(WdfRequestCreate, 247, 3, FUNCENUM)                                                          \
    FX_FUNCTION(WdfRequestReuse, 249, 2, FUNCENUM)                                                           \
    FX_FUNCTION(WdfRequestFormatRequestUsingCurrentType, 251, 1, FUNCENUM)                                   \
    FX_FUNCTION(WdfRequestSend, 253, 3, FUNCENUM)                                                            \
    FX_FUNCTION(WdfRequestGetStatus, 254, 1, FUNCENUM)                                                       \
    FX_FUNCTION(WdfRequestMarkCancelable, 255, 2, FUNCENUM)                                                  \
    FX_FUNCTION(WdfRequestUnmarkCancelable, 256, 1, FUNCENUM)                                                \
    FX_FUNCTION(WdfRequestIsCanceled, 257, 1, FUNCENUM)                                                      \
    FX_FUNCTION(WdfRequestCancelSentRequest, 258, 1, FUNCENUM)                                               \
    FX_FUNCTION(WdfRequestSetCompletionRoutine, 260, 3, FUNCENUM)                                            \
    FX_FUNCTION(WdfRequestGetCompletionParams, 261, 2, FUNCENUM)                                             \
    FX_FUNCTION(WdfRequestComplete, 263, 2, FUNCENUM)                                                        \
    FX_FUNCTION(WdfRequestCompleteWithInformation, 265, 3, FUNCENUM)                                         \
    FX_FUNCTION(WdfRequestGetParameters, 266, 2, FUNCENUM)                                                   \
    FX_FUNCTION(WdfRequestRetrieveInputMemory, 267, 2, FUNCENUM)                                             \
    FX_FUNCTION(WdfRequestRetrieveOutputMemory, 268, 2, FUNCENUM)                                            \
    FX_FUNCTION(WdfRequestRetrieveInputBuffer, 269, 4, FUNCENUM)                                             \
    FX_FUNCTION(WdfRequestRetrieveOutputBuffer, 270, 4, FUNCENUM)                                            \
    FX_FUNCTION(WdfRequestSetInformation, 275, 2, FUNCENUM)                                                  \
    FX_FUNCTION(WdfRequestGetInformation, 276, 1, FUNCENUM)                                                  \
    FX_FUNCTION(WdfRequestGetFileObject, 277, 1, FUNCENUM)                                                   \
    FX_FUNCTION(WdfRequestGetRequestorMode, 280, 1, FUNCENUM)                                                \
    FX_FUNCTION(WdfRequestForwardToIoQueue, 281, 2, FUNCENUM)                                                \
    FX_FUNCTION(WdfRequestGetIoQueue, 282, 1, FUNCENUM)                                                      \
    FX_FUNCTION(WdfRequestStopAcknowledge, 284, 2, FUNCENUM)                                                 \
    FX_FUNCTION(WdfRequestWdmGetIrp, 285, 1, FUNCENUM)                                                       \
    FX_FUNCTION(WdfStringCreate, 308, 3, FUNCENUM)                                                           \
    FX_FUNCTION(WdfStringGetUnicodeString, 309, 2, FUNCENUM)                                                 \
    FX_FUNCTION(WdfObjectAcquireLock, 310, 1, FUNCENUM)                                                      \
    FX_FUNCTION(WdfObjectReleaseLock, 311, 1, FUNCENUM)                                                      \
    FX_FUNCTION(WdfTimerCreate, 318, 3, FUNCENUM)                                                            \
    FX_FUNCTION(WdfTimerStart, 319, 2, FUNCENUM)                                                             \
    FX_FUNCTION(WdfTimerStop, 320, 2, FUNCENUM)                                                              \
    FX_FUNCTION(WdfTimerGetParentObject, 321, 1, FUNCENUM)                                                   \
    FX_FUNCTION(WdfUsbTargetDeviceCreate, 322, 3, FUNCENUM)                                                  \
    FX_FUNCTION(WdfUsbTargetDeviceGetDeviceDescriptor, 324, 2, FUNCENUM)                                     \
    FX_FUNCTION(WdfUsbTargetDeviceRetrieveConfigDescriptor, 325, 3, FUNCENUM)                                \
    FX_FUNCTION(WdfUsbTargetDeviceGetNumInterfaces, 329, 1, FUNCENUM)                                        \
    FX_FUNCTION(WdfUsbTargetDeviceSelectConfig, 330, 3, FUNCENUM)                                            \
    FX_FUNCTION(WdfUsbTargetDeviceSendControlTransferSynchronously, 333, 6, FUNCENUM)                        \
    FX_FUNCTION(WdfUsbTargetPipeGetInformation, 341, 2, FUNCENUM)                                            \
    FX_FUNCTION(WdfUsbTargetPipeIsInEndpoint, 342, 1, FUNCENUM)                                              \
    FX_FUNCTION(WdfUsbTargetPipeIsOutEndpoint, 343, 1, FUNCENUM)                                             \
    FX_FUNCTION(WdfUsbTargetPipeGetType, 344, 1, FUNCENUM)                                                   \
    FX_FUNCTION(WdfUsbTargetPipeSetNoMaximumPacketSizeCheck, 345, 1, FUNCENUM)                               \
    FX_FUNCTION(WdfUsbTargetPipeWriteSynchronously, 346, 5, FUNCENUM)                                        \
    FX_FUNCTION(WdfUsbTargetPipeFormatRequestForWrite, 347, 4, FUNCENUM)                                     \
    FX_FUNCTION(WdfUsbTargetPipeReadSynchronously, 348, 5, FUNCENUM)                                         \
    FX_FUNCTION(WdfUsbTargetPipeFormatRequestForRead, 349, 4, FUNCENUM)                                      \
    FX_FUNCTION(WdfUsbTargetPipeConfigContinuousReader, 350, 2, FUNCENUM)                                    \
    FX_FUNCTION(WdfUsbTargetPipeAbortSynchronously, 351, 3, FUNCENUM)                                        \
    FX_FUNCTION(WdfUsbTargetPipeResetSynchronously, 353, 3, FUNCENUM)                                        \
    FX_FUNCTION(WdfUsbInterfaceGetInterfaceNumber, 357, 1, FUNCENUM)                                         \
    FX_FUNCTION(WdfUsbInterfaceGetNumEndpoints, 358, 2, FUNCENUM)                                            \
    FX_FUNCTION(WdfUsbInterfaceGetDescriptor, 359, 3, FUNCENUM)                                              \
    FX_FUNCTION(WdfUsbTargetDeviceGetInterface, 362, 2, FUNCENUM)                                            \
    FX_FUNCTION(WdfUsbInterfaceGetNumConfiguredPipes, 364, 1, FUNCENUM)                                      \
    FX_FUNCTION(WdfUsbInterfaceGetConfiguredPipe, 365, 3, FUNCENUM)                                          \
    FX_FUNCTION(WdfUsbInterfaceGetNumSettings, 386, 1, FUNCENUM)                                             \
    FX_FUNCTION(WdfRequestMarkCancelableEx, 393, 2, FUNCENUM)

/*
 * Functions the platform's headers define inline rather than in the table (WDFH and its
 * companions wdfdriver.h and wdfusb.h): the driver object is the one in the driver's globals, and a
 * USB device's and a pipe's handle is also its I/O target handle. The binding defines them the
 * same way.
 */
#define FX_INLINE_FUNCTIONS(FX_INLINE)                                                                       \
    FX_INLINE(WdfGetDriver, WDFH)                                                                            \
    FX_INLINE(WdfUsbTargetDeviceGetIoTarget, WDFH)                                                           \
    FX_INLINE(WdfUsbTargetPipeGetIoTarget, WDFH)

/*
 * FX_STRUCT(Type, SizeX86, SizeX64, FirstFieldIsSize, Source): the 1.9 size of every structure
 * a driver and the framework exchange. FirstFieldIsSize: the structure starts with its own size,
 * which the framework checks against the sizes it knows.
 *
 * FX_FIELD(Type, Field, OffsetX86, OffsetX64): offsets of the fields either side reads.
 */
#define FX_STRUCTURES(FX_STRUCT)                                                                             \
    FX_STRUCT(WDF_DRIVER_CONFIG, 20, 32, 1, V19)                                                             \
    FX_STRUCT(WDF_OBJECT_ATTRIBUTES, 32, 56, 1, V19)                                                         \
    FX_STRUCT(WDF_OBJECT_CONTEXT_TYPE_INFO, 20, 40, 1, V19)                                                  \
    FX_STRUCT(WDF_PNPPOWER_EVENT_CALLBACKS, 68, 136, 1, V19)                                                 \
    FX_STRUCT(WDF_FILEOBJECT_CONFIG, 24, 40, 1, V19)                                                         \
    FX_STRUCT(WDF_DEVICE_PNP_CAPABILITIES, 48, 48, 1, V19)                                                   \
    FX_STRUCT(WDF_DPC_CONFIG, 12, 24, 1, V19)                                                                \
    FX_STRUCT(WDF_TIMER_CONFIG, 20, 32, 1, V19)                                                              \
    FX_STRUCT(WDF_IO_QUEUE_CONFIG, 52, 88, 1, V19)                                                           \
    FX_STRUCT(WDF_REQUEST_PARAMETERS, 24, 40, 1, V19)                                                        \
    FX_STRUCT(WDF_REQUEST_REUSE_PARAMS, 16, 24, 1, V19)                                                      \
    FX_STRUCT(WDF_REQUEST_SEND_OPTIONS, 16, 16, 1, V19)                                                      \
    FX_STRUCT(WDF_REQUEST_COMPLETION_PARAMS, 40, 72, 1, V19)                                                 \
    FX_STRUCT(WDF_USB_REQUEST_COMPLETION_PARAMS, 24, 32, 0, V19)                                             \
    FX_STRUCT(WDF_USB_CONTINUOUS_READER_CONFIG, 36, 72, 1, V19)                                              \
    FX_STRUCT(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, 20, 32, 1, V19)                                           \
    FX_STRUCT(WDF_USB_INTERFACE_SETTING_PAIR, 8, 16, 0, V19)                                                 \
    FX_STRUCT(WDF_USB_PIPE_INFORMATION, 20, 20, 1, V19)                                                      \
    FX_STRUCT(WDF_USB_CONTROL_SETUP_PACKET, 8, 8, 0, V19)                                                    \
    FX_STRUCT(WDF_MEMORY_DESCRIPTOR, 12, 24, 0, V19)                                                         \
    FX_STRUCT(WDFMEMORY_OFFSET, 8, 16, 0, V19)                                                               \
    FX_STRUCT(WDF_VERSION, 12, 12, 0, LOADER)                                                                \
    FX_STRUCT(WDF_BIND_INFO, 32, 48, 1, LOADER)                                                              \
    FX_STRUCT(WDF_DRIVER_GLOBALS, 48, 56, 0, GLOBALS)

#define FX_FIELDS(FX_FIELD)                                                                                  \
    FX_FIELD(WDF_DRIVER_CONFIG, EvtDriverDeviceAdd, 4, 8)                                                    \
    FX_FIELD(WDF_DRIVER_CONFIG, EvtDriverUnload, 8, 16)                                                      \
    FX_FIELD(WDF_DRIVER_CONFIG, DriverInitFlags, 12, 24)                                                     \
    FX_FIELD(WDF_DRIVER_CONFIG, DriverPoolTag, 16, 28)                                                       \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, EvtCleanupCallback, 4, 8)                                                \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, EvtDestroyCallback, 8, 16)                                               \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, ExecutionLevel, 12, 24)                                                  \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, SynchronizationScope, 16, 28)                                            \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, ParentObject, 20, 32)                                                    \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, ContextSizeOverride, 24, 40)                                             \
    FX_FIELD(WDF_OBJECT_ATTRIBUTES, ContextTypeInfo, 28, 48)                                                 \
    FX_FIELD(WDF_OBJECT_CONTEXT_TYPE_INFO, ContextName, 4, 8)                                                \
    FX_FIELD(WDF_OBJECT_CONTEXT_TYPE_INFO, ContextSize, 8, 16)                                               \
    FX_FIELD(WDF_OBJECT_CONTEXT_TYPE_INFO, UniqueType, 12, 24)                                               \
    FX_FIELD(WDF_OBJECT_CONTEXT_TYPE_INFO, EvtDriverGetUniqueContextType, 16, 32)                            \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDeviceD0Entry, 4, 8)                                           \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDeviceD0Exit, 12, 24)                                          \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDevicePrepareHardware, 20, 40)                                 \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDeviceReleaseHardware, 24, 48)                                 \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDeviceSurpriseRemoval, 48, 96)                                 \
    FX_FIELD(WDF_PNPPOWER_EVENT_CALLBACKS, EvtDeviceRelationsQuery, 64, 128)                                 \
    FX_FIELD(WDF_FILEOBJECT_CONFIG, EvtDeviceFileCreate, 4, 8)                                               \
    FX_FIELD(WDF_FILEOBJECT_CONFIG, EvtFileClose, 8, 16)                                                     \
    FX_FIELD(WDF_FILEOBJECT_CONFIG, EvtFileCleanup, 12, 24)                                                  \
    FX_FIELD(WDF_FILEOBJECT_CONFIG, AutoForwardCleanupClose, 16, 32)                                         \
    FX_FIELD(WDF_FILEOBJECT_CONFIG, FileObjectClass, 20, 36)                                                 \
    FX_FIELD(WDF_DEVICE_PNP_CAPABILITIES, Removable, 12, 12)                                                 \
    FX_FIELD(WDF_DEVICE_PNP_CAPABILITIES, SurpriseRemovalOK, 28, 28)                                         \
    FX_FIELD(WDF_DEVICE_PNP_CAPABILITIES, Address, 40, 40)                                                   \
    FX_FIELD(WDF_DEVICE_PNP_CAPABILITIES, UINumber, 44, 44)                                                  \
    FX_FIELD(WDF_DPC_CONFIG, EvtDpcFunc, 4, 8)                                                               \
    FX_FIELD(WDF_DPC_CONFIG, AutomaticSerialization, 8, 16)                                                  \
    FX_FIELD(WDF_TIMER_CONFIG, EvtTimerFunc, 4, 8)                                                           \
    FX_FIELD(WDF_TIMER_CONFIG, Period, 8, 16)                                                                \
    FX_FIELD(WDF_TIMER_CONFIG, AutomaticSerialization, 12, 20)                                               \
    FX_FIELD(WDF_TIMER_CONFIG, TolerableDelay, 16, 24)                                                       \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, DispatchType, 4, 4)                                                        \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, PowerManaged, 8, 8)                                                        \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, AllowZeroLengthRequests, 12, 12)                                           \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, DefaultQueue, 13, 13)                                                      \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoDefault, 16, 16)                                                      \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoRead, 20, 24)                                                         \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoWrite, 24, 32)                                                        \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoDeviceControl, 28, 40)                                                \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoStop, 36, 56)                                                         \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoResume, 40, 64)                                                       \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, EvtIoCanceledOnQueue, 44, 72)                                              \
    FX_FIELD(WDF_IO_QUEUE_CONFIG, Settings.Parallel.NumberOfPresentedRequests, 48, 80)                       \
    FX_FIELD(WDF_REQUEST_PARAMETERS, Type, 4, 4)                                                             \
    FX_FIELD(WDF_REQUEST_PARAMETERS, Parameters.Read.Length, 8, 8)                                           \
    FX_FIELD(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.InputBufferLength, 12, 16)                   \
    FX_FIELD(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.IoControlCode, 16, 24)                       \
    FX_FIELD(WDF_REQUEST_REUSE_PARAMS, Flags, 4, 4)                                                          \
    FX_FIELD(WDF_REQUEST_REUSE_PARAMS, Status, 8, 8)                                                         \
    FX_FIELD(WDF_REQUEST_REUSE_PARAMS, NewIrp, 12, 16)                                                       \
    FX_FIELD(WDF_REQUEST_SEND_OPTIONS, Flags, 4, 4)                                                          \
    FX_FIELD(WDF_REQUEST_SEND_OPTIONS, Timeout, 8, 8)                                                        \
    FX_FIELD(WDF_REQUEST_COMPLETION_PARAMS, Type, 4, 4)                                                      \
    FX_FIELD(WDF_REQUEST_COMPLETION_PARAMS, IoStatus, 8, 8)                                                  \
    FX_FIELD(WDF_REQUEST_COMPLETION_PARAMS, Parameters.Usb.Completion, 16, 24)                               \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Type, 4, 4)                                                  \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Parameters.DeviceControlTransfer.SetupPacket, 12, 16)        \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Parameters.DeviceControlTransfer.Length, 20, 24)             \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Parameters.PipeRead.Buffer, 8, 8)                            \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Parameters.PipeRead.Length, 12, 16)                          \
    FX_FIELD(WDF_USB_REQUEST_COMPLETION_PARAMS, Parameters.PipeRead.Offset, 16, 24)                          \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, TransferLength, 4, 8)                                         \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, HeaderLength, 8, 16)                                          \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, TrailerLength, 12, 24)                                        \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, NumPendingReads, 16, 32)                                      \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, BufferAttributes, 20, 40)                                     \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, EvtUsbTargetPipeReadComplete, 24, 48)                         \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, EvtUsbTargetPipeReadCompleteContext, 28, 56)                  \
    FX_FIELD(WDF_USB_CONTINUOUS_READER_CONFIG, EvtUsbTargetPipeReadersFailed, 32, 64)                        \
    FX_FIELD(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, Type, 4, 4)                                                \
    FX_FIELD(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, Types.SingleInterface.NumberConfiguredPipes, 8, 8)         \
    FX_FIELD(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, Types.SingleInterface.ConfiguredUsbInterface, 12, 16)      \
    FX_FIELD(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, Types.MultiInterface.Pairs, 12, 16)                        \
    FX_FIELD(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, Types.MultiInterface.NumberOfConfiguredInterfaces, 16, 24) \
    FX_FIELD(WDF_USB_INTERFACE_SETTING_PAIR, SettingIndex, 4, 8)                                             \
    FX_FIELD(WDF_USB_PIPE_INFORMATION, MaximumPacketSize, 4, 4)                                              \
    FX_FIELD(WDF_USB_PIPE_INFORMATION, EndpointAddress, 8, 8)                                                \
    FX_FIELD(WDF_USB_PIPE_INFORMATION, SettingIndex, 10, 10)                                                 \
    FX_FIELD(WDF_USB_PIPE_INFORMATION, PipeType, 12, 12)                                                     \
    FX_FIELD(WDF_USB_PIPE_INFORMATION, MaximumTransferSize, 16, 16)                                          \
    FX_FIELD(WDF_USB_CONTROL_SETUP_PACKET, Packet.bRequest, 1, 1)                                            \
    FX_FIELD(WDF_USB_CONTROL_SETUP_PACKET, Packet.wValue, 2, 2)                                              \
    FX_FIELD(WDF_USB_CONTROL_SETUP_PACKET, Packet.wIndex, 4, 4)                                              \
    FX_FIELD(WDF_USB_CONTROL_SETUP_PACKET, Packet.wLength, 6, 6)                                             \
    FX_FIELD(WDF_MEMORY_DESCRIPTOR, u.BufferType.Buffer, 4, 8)                                               \
    FX_FIELD(WDF_MEMORY_DESCRIPTOR, u.BufferType.Length, 8, 16)                                              \
    FX_FIELD(WDF_MEMORY_DESCRIPTOR, u.HandleType.Offsets, 8, 16)                                             \
    FX_FIELD(WDFMEMORY_OFFSET, BufferLength, 4, 8)                                                           \
    FX_FIELD(WDF_BIND_INFO, Component, 4, 8)                                                                 \
    FX_FIELD(WDF_BIND_INFO, Version, 8, 16)                                                                  \
    FX_FIELD(WDF_BIND_INFO, FuncCount, 20, 28)                                                               \
    FX_FIELD(WDF_BIND_INFO, FuncTable, 24, 32)                                                               \
    FX_FIELD(WDF_BIND_INFO, Module, 28, 40)                                                                  \
    FX_FIELD(WDF_DRIVER_GLOBALS, DriverFlags, 4, 8)                                                          \
    FX_FIELD(WDF_DRIVER_GLOBALS, DriverTag, 8, 12)                                                           \
    FX_FIELD(WDF_DRIVER_GLOBALS, DriverName, 12, 16)                                                         \
    FX_FIELD(WDF_DRIVER_GLOBALS, DisplaceDriverUnload, 44, 48)

#endif /* KMDF_FX_BINARY_FACTS_H */
