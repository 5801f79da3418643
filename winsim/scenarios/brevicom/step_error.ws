# A line that cannot be carried out ends the run with an error naming it (exit status 1); the
# summary still follows.
load brevicom
plug a cdc
open COM7
close
unload
close
open COM7
