# Two ports of the same name: the second device object takes the next number, the link stays
# with the first and both are in the serial-port map. Pulling the second one takes only its own
# map entry; the first port keeps its link and still opens.
load brevicom
plug a cdc port=COM7
plug b cdc64 port=COM7
link COM7
devmap
interfaces b
unplug b
link COM7
devmap
open COM7
close
unplug a
link COM7
devmap
unload
