# Link and serial-port map entry exist from the start on. Pulling the cable deletes both at
# once (at the surprise removal); with a handle open the removal follows when it is closed.
# Power requests after the surprise removal are refused with STATUS_DELETE_PENDING.
load brevicom
plug a cdc
link COM7
devmap
open COM7
unplug a
link COM7
devmap
power a D3
close
unload
