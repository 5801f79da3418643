# Only devices of the accepted list start, and only with a bulk pipe in each direction on the
# first interface; the start that fails is followed by removal.
load tallicom
# The first accepted pair (every built-in device carries it) and another listed pair.
plug a vendor port=COM20
plug b vendor vid=2E7C pid=0A01 port=COM21
# An accepted vendor with a product that is not listed.
plug c vendor pid=0999 port=COM22
# Bulk in, bulk out and an interrupt endpoint: accepted, the interrupt endpoint is not used.
plug d bulkint port=COM23
# Two bulk IN endpoints: accepted (the last one is used).
plug e twobulkin port=COM24
# Fewer than two pipes, or none in alternate setting 0.
plug f onebulk port=COM25
plug g nopipes port=COM26
plug h altset port=COM27
# Lengths that lie in the configuration descriptor.
plug i hostile port=COM28
unload
