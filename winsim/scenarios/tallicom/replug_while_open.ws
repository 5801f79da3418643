# A handset pulled while the station still has the port open and plugged in again before the
# station closes it: surprise removal frees the port's link at once, so the new device gets the
# name back (\Device\UsbComm2 behind COM7) while the old handle stays open; the old handle's
# read fails, and closing it lets the old device's removal go.
load tallicom
plug a vendor
open COM7
read 4 &
unplug a
wait
plug b vendor
link COM7
devmap
close
devmap
open COM7
write hi
device b received
close
unload
