// Every framework function a driver on the binding calls: a definition under the framework's own
// name and declaration that calls the framework's table at the function's index. The definitions
// are generated from the rows of the facts table, so a newly called function is one row there.
#include "fx_binding.h"

namespace {

template <unsigned N, typename First, typename... Rest> struct FxNth {
    using Type = typename FxNth<N - 1, Rest...>::Type;
};
template <typename First, typename... Rest> struct FxNth<0, First, Rest...> { using Type = First; };

// The result and the parameter types of a function as the framework's interface declares it.
template <typename Signature> struct FxParts;
template <typename Result_, typename... Parameters> struct FxParts<Result_(Parameters...)> {
    using Result = Result_;
    template <unsigned N> using Parameter = typename FxNth<N, Parameters...>::Type;
};

} // namespace

#define FX_R(Name) FxParts<decltype(Name)>::Result
#define FX_P(Name, N) FxParts<decltype(Name)>::Parameter<N>
#define FX_CALL(Name, Index) FxBound<Index, decltype(Name)>::Call

#define FX_DEFINE_0(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name() {                                                                           \
        return FX_CALL(Name, Index)();                                                                       \
    }
#define FX_DEFINE_1(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0) {                                                           \
        return FX_CALL(Name, Index)(a0);                                                                     \
    }
#define FX_DEFINE_2(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1) {                                         \
        return FX_CALL(Name, Index)(a0, a1);                                                                 \
    }
#define FX_DEFINE_3(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2) {                       \
        return FX_CALL(Name, Index)(a0, a1, a2);                                                             \
    }
#define FX_DEFINE_4(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2, FX_P(Name, 3) a3) {     \
        return FX_CALL(Name, Index)(a0, a1, a2, a3);                                                         \
    }
#define FX_DEFINE_5(Name, Index)                                                                             \
    extern "C" FX_R(Name)                                                                                    \
        Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2, FX_P(Name, 3) a3, FX_P(Name, 4) a4) {     \
        return FX_CALL(Name, Index)(a0, a1, a2, a3, a4);                                                     \
    }
#define FX_DEFINE_6(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2, FX_P(Name, 3) a3,       \
                               FX_P(Name, 4) a4, FX_P(Name, 5) a5) {                                         \
        return FX_CALL(Name, Index)(a0, a1, a2, a3, a4, a5);                                                 \
    }
#define FX_DEFINE_7(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2, FX_P(Name, 3) a3,       \
                               FX_P(Name, 4) a4, FX_P(Name, 5) a5, FX_P(Name, 6) a6) {                       \
        return FX_CALL(Name, Index)(a0, a1, a2, a3, a4, a5, a6);                                             \
    }
#define FX_DEFINE_8(Name, Index)                                                                             \
    extern "C" FX_R(Name) Name(FX_P(Name, 0) a0, FX_P(Name, 1) a1, FX_P(Name, 2) a2, FX_P(Name, 3) a3,       \
                               FX_P(Name, 4) a4, FX_P(Name, 5) a5, FX_P(Name, 6) a6, FX_P(Name, 7) a7) {     \
        return FX_CALL(Name, Index)(a0, a1, a2, a3, a4, a5, a6, a7);                                         \
    }

// A row whose parameter count is not the declaration's, or whose index lies outside the 1.9
// table, stops the build here rather than calling the wrong entry at run time.
#define FX_CHECK_ROW(Name, Index, Count, Source)                                                             \
    static_assert(FxBound<Index, decltype(Name)>::ParameterCount == Count,                                   \
                  #Name ": the row's parameter count is not that of the declaration");                       \
    static_assert(Index < FX_TABLE_ENTRIES_V1_9, #Name ": index outside the 1.9 table");
FX_BOUND_FUNCTIONS(FX_CHECK_ROW)

#define FX_DEFINE_ROW(Name, Index, Count, Source) FX_DEFINE_##Count(Name, Index)
FX_BOUND_FUNCTIONS(FX_DEFINE_ROW)

// Inline in the platform's headers, not in the table.
extern "C" WDFDRIVER WdfGetDriver(VOID) {
    return FxDriverGlobals->Driver;
}
extern "C" WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice) {
    return (WDFIOTARGET)UsbDevice;
}
extern "C" WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) {
    return (WDFIOTARGET)Pipe;
}
