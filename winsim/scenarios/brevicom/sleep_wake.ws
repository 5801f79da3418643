# Sleep and wake with the port open: the serial channel goes off when the device leaves D0 and on
# again when it is back, a read pending across the sleep gets the bytes sent after the wake, and
# data flow both ways afterwards. Nothing is left in pool once the device is gone.
load brevicom
plug a cdc
open COM7
device a controls class
read 5 &
system S3
device a controls class
system S0
device a controls class
device a send 6166746572
wait 2000
device a send 77616b65
read 4 2000
write back
device a received
close
unplug a
unload
pool
