// The framework verifier's record of rule breaches.
#include "fx_internal.h"

static KSPIN_LOCK g_VerifierLock;
static volatile LONG g_VerifierReady;
static ULONG g_Counts[FxRuleCount];
static char g_LastText[256];
static volatile LONG g_RemovalGraceMs = 5000;

static VOID FxVerifierLockInit() {
    if (InterlockedCompareExchange(&g_VerifierReady, 1, 0) == 0) {
        KeInitializeSpinLock(&g_VerifierLock);
        FxWriteLong(&g_VerifierReady, 2);
    }
    while (FxReadLong(&g_VerifierReady) != 2) {
    }
}

static const char *const g_RuleNames[FxRuleCount] = {
    "none",
    "request-completed-twice",
    "request-completed-while-cancelable",
    "request-completed-owned-by-cancel",
    "request-leaked-at-removal",
    "passive-call-at-dispatch",
    "invalid-handle",
    "request-not-owned",
    "static-stop-remove-unbalanced",
    "lock-recursion",
    "stop-not-acknowledged",
    "delete-not-allowed",
    "invalid-parameter",
    "power-down-failed",
};

extern "C" const char *FxVerifierRuleName(FX_VERIFIER_RULE Rule) {
    return (Rule >= 0 && Rule < FxRuleCount) ? g_RuleNames[Rule] : "unknown";
}

VOID FxVerifierReport(FX_VERIFIER_RULE Rule, const char *Format, ...) {
    char text[200];
    va_list args;
    va_start(args, Format);
    int n = _vsnprintf(text, sizeof(text) - 1, Format, args);
    va_end(args);
    text[(n < 0 || n >= (int)sizeof(text) - 1) ? sizeof(text) - 1 : (size_t)n] = '\0';
    FxVerifierLockInit();
    KIRQL irql;
    KeAcquireSpinLock(&g_VerifierLock, &irql);
    if (Rule > FxRuleNone && Rule < FxRuleCount) {
        g_Counts[Rule]++;
    }
    _snprintf(g_LastText, sizeof(g_LastText) - 1, "%s: %s", FxVerifierRuleName(Rule), text);
    g_LastText[sizeof(g_LastText) - 1] = '\0';
    KeReleaseSpinLock(&g_VerifierLock, irql);
    DbgPrint("WDF VERIFIER: %s: %s\n", FxVerifierRuleName(Rule), text);
}

BOOLEAN FxVerifierCheckPassive(const char *Api) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        FxVerifierReport(FxRulePassiveCallAtDispatch,
                         "%s called at IRQL %d; it must be called at PASSIVE_LEVEL", Api, (int)irql);
        return FALSE;
    }
    return TRUE;
}

extern "C" ULONG FxVerifierCount(FX_VERIFIER_RULE Rule) {
    FxVerifierLockInit();
    KIRQL irql;
    KeAcquireSpinLock(&g_VerifierLock, &irql);
    ULONG count = 0;
    if (Rule == FxRuleNone) {
        for (int i = 1; i < FxRuleCount; i++) {
            count += g_Counts[i];
        }
    } else if (Rule > FxRuleNone && Rule < FxRuleCount) {
        count = g_Counts[Rule];
    }
    KeReleaseSpinLock(&g_VerifierLock, irql);
    return count;
}

extern "C" const char *FxVerifierLastText(VOID) {
    return g_LastText;
}

extern "C" VOID FxVerifierReset(VOID) {
    FxVerifierLockInit();
    KIRQL irql;
    KeAcquireSpinLock(&g_VerifierLock, &irql);
    RtlZeroMemory(g_Counts, sizeof(g_Counts));
    g_LastText[0] = '\0';
    KeReleaseSpinLock(&g_VerifierLock, irql);
}

extern "C" VOID FxVerifierSetRemovalGraceMs(ULONG Milliseconds) {
    FxWriteLong(&g_RemovalGraceMs, (LONG)Milliseconds);
}

ULONG FxVerifierRemovalGraceMs(VOID) {
    return (ULONG)FxReadLong(&g_RemovalGraceMs);
}
