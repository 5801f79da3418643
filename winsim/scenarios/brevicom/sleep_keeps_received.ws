# Bytes a bulk-in transfer had taken when the system's sleep cancelled it are not lost: the next
# read gets them after the wake.
load brevicom
plug a cdc
open COM7
ioctl SET_TIMEOUTS in=FFFFFFFFFFFFFFFFD00700000000000000000000
device a fault hold-in
device a send 414243
system S3
device a fault clear
system S0
read 10
close
unload
