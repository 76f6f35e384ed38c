#!/usr/bin/env bash
# The flash record ring and the receive-activity lamp are delivered as object
# modules only: neither image may define a symbol of theirs, and the
# valvenode image must keep out of the ring's 2 KB at the end of flash.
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

if ((status == 0)); then
    echo "check-standalone-modules: recordlog and activitylamp are linked into neither image; the ring stays free"
fi
exit $status
