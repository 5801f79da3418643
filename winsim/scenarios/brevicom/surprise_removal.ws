# Link and serial-port map entry exist from the start on. Pulling the cable deletes both at
# once (at the surprise removal); with a handle open the removal follows when it is closed.
load brevicom
plug a cdc
link COM7
devmap
open COM7
unplug a
link COM7
devmap
close
unload
