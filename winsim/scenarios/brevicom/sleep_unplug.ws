# The cable pulled while the system sleeps: the waiting read ends, and the close returns and lets
# the removal go, whether it comes after the wake or while the system still sleeps.
load brevicom
plug a cdc
open COM7
read 10 &
system S3
unplug a
wait
system S0
close
plug b cdc
open COM7
system S3
unplug b
close
system S0
unload
