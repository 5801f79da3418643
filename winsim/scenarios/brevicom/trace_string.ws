# TraceFile as the string "1" is not a 32-bit value: tracing stays off and no trace file appears.
trace string
load brevicom
plug a cdc
open COM7
close
unload
tracefile
