# A script that does not parse runs nothing: every bad line is named, and the exit status is 2.
load brevicom
plug a
open COM7
read four
ioctl GET_BAUD out=4
device a fault melt
