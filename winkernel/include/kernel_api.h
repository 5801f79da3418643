/*
 * The one kernel header driver sources include.
 *
 * Built with FT_REAL_KERNEL defined (the cross build of a real Windows driver image) it includes
 * the platform's own kernel headers. Otherwise it includes the stand-in kernel of this
 * repository, which declares the same names, types and signatures, so that one driver source
 * builds, runs and is tested on the host and also builds as a real driver. Driver code may use
 * only what both provide.
 */
#ifndef FT_KERNEL_API_H
#define FT_KERNEL_API_H

#ifdef FT_REAL_KERNEL

#ifdef __cplusplus
/* The platform's kernel headers and the C++ compiler both define these two intrinsics. */
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif
#endif
#include <ntddk.h>
#include <ntstrsafe.h>
#include <ntddser.h>

#else /* the stand-in */

#include "winkernel/nt_base.h"
#include "winkernel/nt_status.h"
#include "winkernel/nt_ke.h"
#include "winkernel/nt_ex.h"
#include "winkernel/nt_ob.h"
#include "winkernel/nt_ps.h"
#include "winkernel/nt_rtl.h"
#include "winkernel/nt_io.h"
#include "winkernel/nt_reg.h"
#include "winkernel/nt_file.h"
#include "winkernel/ntstrsafe_subset.h"
#include "winkernel/ntddser_subset.h"

#endif /* FT_REAL_KERNEL */

#endif /* FT_KERNEL_API_H */
