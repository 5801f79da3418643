# A query-remove is refused while a handle is open. Once the handle is closed it succeeds,
# and creates then fail with STATUS_DELETE_PENDING until the removal is cancelled.
load brevicom
plug a cdc
open COM7
pnp a query-remove
close
pnp a query-remove
open COM7
pnp a cancel-remove
open COM7
close
unload
