; The secondary tile bootloader, installed at the start of tile memory on
; every tile. The simulated card gives these words their meaning; here they
; only have to form the one load segment the loader expects.

.section .text.boot
boot:
    sync 3
    sans 0
    br m10
