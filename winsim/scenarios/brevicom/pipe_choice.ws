# Which devices start, and what the bus was asked to select: both bulk pipes of the data
# interface (setting 1 of altset), no pipes at all (nopipes starts, its port has no data path);
# one bulk pipe, 16 interfaces, 9 pipes and a configuration whose lengths lie do not start, and
# the device is not left configured (set-configuration 0 follows a refused choice).
load brevicom
plug a cdc
device a controls
plug b cdc64 port=COM8
plug c altset port=COM9
device c controls
plug d vendor port=COM10
plug e nopipes port=COM11
open COM11
close
plug f onebulk port=COM12
device f controls
plug g manyifaces port=COM13
device g controls
plug h manypipes port=COM14
plug i hostile port=COM15
plug j cdcwake port=COM16
device j controls
devmap
unload
