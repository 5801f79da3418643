/*
 * The framework's verifier: the rules a framework driver must keep, checked when it breaks them.
 *
 * A breach is printed with DbgPrint ("WDF VERIFIER: ...") and recorded; the offending operation is
 * then refused or repaired so that the system keeps running and the test that caused it can report
 * it. Tests read the record through these calls.
 */
#ifndef KMDF_FX_VERIFIER_H
#define KMDF_FX_VERIFIER_H

#include "kernel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _FX_VERIFIER_RULE {
    FxRuleNone = 0,
    FxRuleDoubleCompletion,           /* a request completed a second time */
    FxRuleCompleteWhileCancelable,    /* completed while still marked cancelable */
    FxRuleCompleteOwnedByCancel,      /* completed although its cancel callback owns it */
    FxRuleRequestLeakedAtRemoval,     /* still not completed when the device was removed */
    FxRulePassiveCallAtDispatch,      /* a passive-level operation called above PASSIVE_LEVEL */
    FxRuleInvalidHandle,              /* a handle of the wrong type, deleted or never created */
    FxRuleRequestNotOwned,            /* an operation on a request the driver does not own */
    FxRuleStaticStopRemoveUnbalanced, /* more "stoppable again" calls than "not stoppable" */
    FxRuleLockRecursion,              /* the object lock taken again by its holder */
    FxRuleStopNotAcknowledged,        /* EvtIoStop neither completed nor acknowledged the request */
    FxRuleDeleteNotAllowed,           /* WdfObjectDelete on an object the framework owns */
    FxRuleInvalidParameter,           /* a structure with the wrong size or a missing field */
    FxRulePowerDownFailed,            /* EvtDeviceD0Exit failed: the framework fails the device */
    FxRuleCount
} FX_VERIFIER_RULE;

/* Violations of one rule (FxRuleNone: of all rules) recorded since the last reset. */
ULONG FxVerifierCount(FX_VERIFIER_RULE Rule);
/* Text of the most recent violation, "" when none. */
const char *FxVerifierLastText(VOID);
const char *FxVerifierRuleName(FX_VERIFIER_RULE Rule);
VOID FxVerifierReset(VOID);
/* How long removal waits for the driver to complete its requests before it reports them leaked. */
VOID FxVerifierSetRemovalGraceMs(ULONG Milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* KMDF_FX_VERIFIER_H */
