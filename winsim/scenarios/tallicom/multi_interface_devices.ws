# tallicom selects a configuration of one interface: a device with more than one interface (the CDC
# shapes with their communication and data interfaces, 16 interfaces) does not start, whatever its
# pipes, and is removed again; the single-interface shapes with a bulk pair start.
load tallicom
plug a cdc port=COM20
plug b cdc64 port=COM21
plug c cdcwake port=COM22
plug d manyifaces port=COM23
plug e vendor port=COM24
plug f manypipes port=COM25
plug g loopback port=COM26
devmap
unload
