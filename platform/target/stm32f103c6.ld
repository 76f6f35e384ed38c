/* STM32F103C6 (valvenode_lite): 32 KB flash, 10 KB RAM. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 32K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 10K
}

INCLUDE stm32f103_sections.ld
