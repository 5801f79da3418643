# After surprise removal and before the removal itself, an open by the device's own name (the
# port's link is gone) is refused, and no channel switch goes to the device that is gone.
load brevicom
plug a cdc
device a controls class
pnp a surprise-removal
link COM7
open \Device\KXVCOM_COM7_1
device a controls class
pnp a remove
unload
