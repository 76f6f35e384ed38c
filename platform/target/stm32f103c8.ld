/* STM32F103C8 (valvenode): 64 KB flash, 20 KB RAM. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

INCLUDE stm32f103_sections.ld
