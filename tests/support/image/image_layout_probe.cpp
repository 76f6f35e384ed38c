// Compiled by the cross compiler for the image's target, never linked: the
// assembly it produces carries marker lines with the sizes and offsets the
// image uses for the entries of image_layout.def (pointers are four bytes
// there, enumerations one when their values fit), which extract_layout.cmake
// turns into a header for the host tests.
#include <stddef.h>

#include "dallas.h"
#include "main.h"
#include "modbus.h"
#include "onewire.h"
#include "rtc.h"

#define VN_LAYOUT(name, value) __asm__ volatile("\n@@VN_LAYOUT " name " %0" : : "i"(value))

void vn_image_layout_probe()
{
#define VN_IMAGE_STRUCT(T) VN_LAYOUT(#T "__size", sizeof(T));
#define VN_IMAGE_HEAD(T, member) VN_LAYOUT(#T "__head", offsetof(T, member));
#define VN_IMAGE_FIELD(T, alias, member)                                                                               \
    VN_LAYOUT(#T "__" #alias, offsetof(T, member));                                                                    \
    VN_LAYOUT(#T "__" #alias "__bytes", sizeof(static_cast<T *>(nullptr)->member));
#include "image_layout.def"
}
