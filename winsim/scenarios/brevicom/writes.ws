# Writes go out one transfer each and in order; a zero-length packet follows a run of transfers
# that were whole packets (128 bytes at 64-byte packets) and none follows 100 bytes; a flush
# completes after the writes before it; an immediate character goes ahead of queued writes.
load brevicom
plug a cdc64
open COM7
write 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789
device a received
writehex 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F
# The zero-length packet follows once the queue is empty, after the write has completed.
sleep 100
device a received
device a fault slow
write first &
write second &
flush
wait
wait
device a received
device a fault hang-out
write sending &
# In flight by now, and hanging there.
sleep 100
write queued &
ioctl GET_COMMSTATUS out=20
# An immediate character is one byte, whatever else its buffer holds.
ioctl IMMEDIATE_CHAR in=58595A &
wait 50
device a fault clear
wait
wait
device a received
close
unload
