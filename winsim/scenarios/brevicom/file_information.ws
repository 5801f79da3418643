# The two file-information queries an application may send, with buffers one byte short and
# just long enough, and the set-information classes that succeed without effect.
load brevicom
plug a cdc
open COM7
queryinfo standard 23
queryinfo standard 24
queryinfo position 7
queryinfo position 8
queryinfo basic 64
setinfo eof 0000000000000000
setinfo allocation 0000000000000000
setinfo basic 00000000000000000000000000000000000000000000000000000000000000000000000000000000
close
unload
