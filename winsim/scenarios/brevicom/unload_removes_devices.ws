# Unload removes every device still present first and closes what the application left open,
# so the driver leaves no pool, link or serial-port map entry behind.
load brevicom
plug a cdc port=COM7
plug b cdc64 port=COM8
open COM8
unload
link COM7
link COM8
devmap
