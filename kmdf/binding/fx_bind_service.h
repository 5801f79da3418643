/*
 * The framework's side of a bind, as its client registration serves it (fx_binary_facts.h,
 * REGISTER): what the loader stand-in's image does for a driver on the binding layer, and what the
 * host tests' loaders do for the image they start, so both fill a client's table as the platform
 * fills it.
 */
#ifndef KMDF_FX_BIND_SERVICE_H
#define KMDF_FX_BIND_SERVICE_H

#include "fx_binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE for a table size the framework copies: one of the released sizes up to 1.13's. */
BOOLEAN FxIsCopiedTableSize(ULONG FuncCount);

/*
 * Fills the client's FuncTable from the framework's table Library of LibraryEntries entries: for a
 * released size up to 1.13's, copies FuncCount entries into it; above that size (and up to the
 * framework's own), stores Library's address in its first entry. Refuses, changing nothing, with
 * STATUS_INVALID_PARAMETER: no record or no FuncTable, a count of no released size, a count above
 * the framework's own table, and (a check of ours, louder than the platform, which would write
 * over it) a bind record that lies inside the memory the copy is to fill.
 */
NTSTATUS FxServeClientTable(PWDF_BIND_INFO BindInfo, const WDFFUNC *Library, ULONG LibraryEntries);

#ifdef __cplusplus
}
#endif

#endif /* KMDF_FX_BIND_SERVICE_H */
