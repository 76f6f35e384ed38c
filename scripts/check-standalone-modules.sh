#!/usr/bin/env bash
# The flash record ring and the receive-activity lamp are delivered as object
# modules only: neither image may define a symbol of theirs, and the
# valvenode image must keep out of the ring's 2 KB at the end of flash; the
# ring's module links with an application that defines its writer base.
#   scripts/check-standalone-modules.sh [build/stm32]
set -euo pipefail

out=${1:-build/stm32}
nm=${NM:-arm-none-eabi-nm}
readelf=${READELF:-arm-none-eabi-readelf}
modules=(recordlog activitylamp)
images=(valvenode valvenode_lite)
ring_base=$((0x0800F800))
status=0

for f in "${modules[@]/%/.o}" "${images[@]/%/.elf}"; do
    if [[ ! -f $out/$f ]]; then
        echo "check-standalone-modules: $out/$f is missing (build the stm32 preset first)" >&2
        exit 2
    fi
done

for m in "${modules[@]}"; do
    # Global symbols the module defines (code, data, constants).
    mapfile -t defined < <("$nm" -g --defined-only "$out/$m.o" | awk '{print $3}' | sort -u)
    if [[ ${#defined[@]} -eq 0 ]]; then
        echo "check-standalone-modules: $m.o defines no global symbol" >&2
        status=1
        continue
    fi
    for img in "${images[@]}"; do
        linked=$(comm -12 <(printf '%s\n' "${defined[@]}") <("$nm" --defined-only "$out/$img.elf" | awk '{print $3}' | sort -u))
        if [[ -n $linked ]]; then
            echo "check-standalone-modules: $img.elf links $m: $(echo $linked)" >&2
            status=1
        fi
    done
done

# Every loaded segment of valvenode placed in flash ends below the ring.
while read -r paddr filesz; do
    start=$((paddr)) size=$((filesz))
    if ((start >= 0x08000000 && start < 0x08010000 && start + size > ring_base)); then
        printf 'check-standalone-modules: valvenode.elf reaches into the record ring (0x%08x + %d)\n' "$start" "$size" >&2
        status=1
    fi
done < <("$readelf" -lW "$out/valvenode.elf" | awk '$1 == "LOAD" {print $4, $5}')

# The ring's writer base belongs to the application: the module only
# declares it, so an application that defines it (as it must) links with the
# module. A small application, compiled for the target, is linked with it.
cc=${CC_TARGET:-arm-none-eabi-gcc}
ld=${LD_TARGET:-arm-none-eabi-ld}
if ! "$nm" "$out/recordlog.o" | grep -Eq '^ +U last_page_addr$'; then
    echo "check-standalone-modules: recordlog.o does not leave last_page_addr to the application" >&2
    status=1
fi
app_dir=$(mktemp -d)
trap 'rm -rf "$app_dir"' EXIT
cat >"$app_dir/ring_app.c" <<'APP'
#include <stdint.h>
typedef struct { uint32_t write_index; uint8_t initialized; } BufferState_t;
typedef struct __attribute__((packed)) { uint32_t timestamp; uint8_t data[251]; } FlashRecord_t;
BufferState_t buffer_init(void);
int buffer_write_record(FlashRecord_t *record, BufferState_t *state);
int last_page_addr;
static FlashRecord_t record;
int ring_app_main(void)
{
    last_page_addr = 0x0800F800;
    BufferState_t state = buffer_init();
    record.timestamp = 1u;
    return buffer_write_record(&record, &state);
}
APP
if ! "$cc" -mcpu=cortex-m3 -mthumb -Os -c "$app_dir/ring_app.c" -o "$app_dir/ring_app.o" 2>"$app_dir/cc.log"; then
    echo "check-standalone-modules: the ring's test application does not compile: $(head -1 "$app_dir/cc.log")" >&2
    status=1
elif ! "$ld" -r "$app_dir/ring_app.o" "$out/recordlog.o" -o "$app_dir/ring_linked.o" 2>"$app_dir/ld.log"; then
    echo "check-standalone-modules: recordlog.o does not link with an application that defines last_page_addr: $(grep -m1 -i 'multiple\|error' "$app_dir/ld.log")" >&2
    status=1
elif [[ $("$nm" "$app_dir/ring_linked.o" | awk '$3 == "last_page_addr" {print $2}') != [BCD] ]]; then
    echo "check-standalone-modules: the linked ring application has no definition of last_page_addr" >&2
    status=1
fi

if ((status == 0)); then
    echo "check-standalone-modules: recordlog and activitylamp are linked into neither image; the ring stays free;"
    echo "check-standalone-modules: recordlog.o links with an application that defines last_page_addr"
fi
exit $status
