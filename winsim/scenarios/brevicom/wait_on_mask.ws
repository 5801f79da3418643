# The single pending wait-on-mask request: refused with mask 0 and while another is pending,
# completed with 0 by a mask change, cancelled by a cancel and by closing the handle, and
# completed with DSR when the cable is pulled.
load brevicom
plug a cdc
open COM7
ioctl SET_WAIT_MASK in=00000000
ioctl WAIT_ON_MASK out=4
ioctl WAIT_ON_MASK out=3
ioctl SET_WAIT_MASK in=04000000
ioctl WAIT_ON_MASK out=4 &
ioctl WAIT_ON_MASK out=4
ioctl SET_WAIT_MASK in=01000000
wait
ioctl WAIT_ON_MASK out=4 ms=50
ioctl WAIT_ON_MASK out=4 &
close
wait
open COM7
ioctl SET_WAIT_MASK in=04000000
ioctl WAIT_ON_MASK out=4 &
unplug a
wait
close
unload
