# Plug and Play requests out of the platform's order are carried out but reported: a second start,
# and a removal of a started device without query-remove or surprise removal first.
load brevicom
plug a cdc
pnp a start
pnp a remove
unload
