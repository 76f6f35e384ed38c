/* The host-built firmware's RAM in one place: every variable of the
 * firmware's objects (initialised and zeroed alike) in one output section
 * between two symbols, so that a reset of the node can put all of it back
 * to what it held before main ran, as the chip's start-up code does with
 * .data and .bss. Added to the default script of a program that links the
 * firmware (the runners, the board tests); nothing else moves. */
SECTIONS
{
  .vn_firmware_ram : ALIGN(64)
  {
    PROVIDE_HIDDEN(__vn_firmware_ram_start = .);
    *vn_fw_full.dir/*(.data .data.* .bss .bss.* COMMON)
    *vn_fw_lite.dir/*(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(64);
    PROVIDE_HIDDEN(__vn_firmware_ram_end = .);
  }
}
INSERT AFTER .data;
