# TraceFile as a 32-bit value 1 turns the trace log on: the banner at load, then the life of a
# handle and of the device.
trace on
load brevicom
plug a cdc
open COM7
close
unplug a
unload
tracefile
