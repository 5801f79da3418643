# Device control codes with transfer method neither, or with bit 10 set, are refused with
# STATUS_UNSUCCESSFUL before anything else, even on a running device; once the device is
# stopped every other code gets STATUS_DELETE_PENDING.
load brevicom
plug a cdc
open COM7
ioctl 0x001B0003
ioctl 0x001B0400
pnp a query-stop
ioctl 0x001B0003
ioctl GET_BAUD_RATE out=4
pnp a cancel-stop
close
unload
