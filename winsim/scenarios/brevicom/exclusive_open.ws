# The port is exclusive: a second create while a handle is open is refused with
# STATUS_DEVICE_BUSY by the driver, and the first handle keeps working.
load brevicom
plug a cdc
open COM7
open COM7
queryinfo position 8
close
# Once closed, the port opens again.
open COM7
close
unload
