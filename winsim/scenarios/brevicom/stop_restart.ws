# Stop and cancel-stop with a handle open: the device is deconfigured, then configured again
# with the channel switched off and, since the port is open, on again; link and map entry stay.
# A full stop followed by a new start does the same. Capabilities: surprise removal is fine and
# the port is not removable, whatever the bus says.
load brevicom
plug a cdc
open COM7
device a controls
pnp a query-stop
device a controls
pnp a cancel-stop
device a controls
link COM7
devmap
pnp a query-stop
pnp a stop
pnp a start
device a controls
close
pnp a query-capabilities
unload
