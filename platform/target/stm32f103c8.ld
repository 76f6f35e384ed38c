/* STM32F103C8 (valvenode): 64 KB flash, 20 KB RAM. The last 2 KB of flash
 * (0x0800F800..0x0800FFFF, two pages) belong to the flash record ring and
 * stay out of the image, so an application that links the ring cannot grow
 * into it: the link fails first. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 62K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

INCLUDE stm32f103_sections.ld
