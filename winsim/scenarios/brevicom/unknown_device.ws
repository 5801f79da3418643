# A device name no plug line gave is an error, not a crash; nothing after it runs, and what the
# script built (the driver and device a) is taken down afterwards without printing.
load brevicom
plug a cdc
unload
pnp b query-stop
unload
