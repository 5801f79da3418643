# The connect handshake: "CONNECT" in received data (vendor device, bulk IN 0x82) raises carrier
# detect at the next 100 ms poll tick (modem status 0x30, then 0xB0) without an event (a wait on
# SERIAL_EV_RLSD is still pending and is cancelled); a keyword split across two transfers is not
# seen; SET_DTR while connected keeps 0xB0; CLR_DTR hangs up at once (0x10) and completes a wait
# on SERIAL_EV_RLSD with 0x0020; SET_DTR without a connection changes nothing; a new keyword after
# the hang-up brings carrier detect back (0x90) and SET_DTR then DSR (0xB0); CLR_DTR with a mask
# without SERIAL_EV_RLSD raises nothing. None of it reaches the device.
load tallicom
plug a vendor port=COM40
open COM40
ioctl GET_MODEMSTATUS out=4
device a send 41544454310D0A434F
sleep 100
device a send 4E4E4543540D0A
sleep 250
ioctl GET_MODEMSTATUS out=4
ioctl SET_WAIT_MASK in=20000000
ioctl WAIT_ON_MASK out=4 &
device a send 0D0A434F4E4E4543540D0A
sleep 250
ioctl GET_MODEMSTATUS out=4
wait 50
ioctl SET_DTR
ioctl GET_MODEMSTATUS out=4
ioctl WAIT_ON_MASK out=4 &
ioctl CLR_DTR
wait
ioctl GET_MODEMSTATUS out=4
ioctl SET_DTR
ioctl GET_MODEMSTATUS out=4
device a send 434F4E4E454354
sleep 250
ioctl GET_MODEMSTATUS out=4
ioctl SET_DTR
ioctl GET_MODEMSTATUS out=4
ioctl SET_WAIT_MASK in=08000000
ioctl WAIT_ON_MASK out=4 &
ioctl CLR_DTR
ioctl GET_MODEMSTATUS out=4
wait 50
device a controls class
close
unload
