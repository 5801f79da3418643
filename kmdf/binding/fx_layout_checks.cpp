// The framework's structures as drivers and this layer declare them, checked against the 1.9
// sizes and offsets of the facts table for the architecture being built. A structure that
// drifts from the platform's layout stops the build, on the host and in the real images alike.
#include <stddef.h>

#include "fx_binding.h"

#if defined(__i386__)
#define FX_PICK(X86, X64) (X86)
#elif defined(__x86_64__)
#define FX_PICK(X86, X64) (X64)
#else
#error "the framework's layouts are known for x86 and x86-64 only"
#endif

#define FX_CHECK_STRUCT(Type, SizeX86, SizeX64, FirstFieldIsSize, Source)                                    \
    static_assert(sizeof(Type) == FX_PICK(SizeX86, SizeX64), #Type ": not the framework's 1.9 size");
FX_STRUCTURES(FX_CHECK_STRUCT)

#define FX_CHECK_FIELD(Type, Field, OffsetX86, OffsetX64)                                                    \
    static_assert(offsetof(Type, Field) == FX_PICK(OffsetX86, OffsetX64),                                    \
                  #Type "." #Field ": not at the framework's 1.9 offset");
FX_FIELDS(FX_CHECK_FIELD)
