#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that an ezo carries the hardening of cmake/hardening.cmake: Debian's
# hardening-check on the binary, and on the objects it was linked from what
# hardening-check cannot see in the binary.
#   bash scripts/check_hardening.sh <build directory>
# (The Debian package gets its flags from dpkg-buildflags instead, and
# scripts/debian.sh checks them with blhc and lintian.)
#
# What hardening-check cannot see:
#  - control-flow protection: Debian 12's C start files (crt1.o, crti.o and
#    the like) carry no IBT/SHSTK property, so no program linked on it has
#    the property (/bin/ls neither), however its own code was compiled. Each
#    of ezo's objects must have it instead. It is x86's (-fcf-protection,
#    cmake/hardening.cmake): an ezo for another architecture has none.
#  - in a static PIE: the stack protector and fortified functions, which it
#    looks for among the symbols the program imports, and a static program
#    imports none. The objects must call __stack_chk_fail and some __*_chk
#    function instead, and the program must be a static PIE (an ELF of type
#    DYN with no interpreter). Where the toolchain cannot link a static PIE,
#    the default build is static-runtime (CMakeLists.txt): a PIE that loads
#    the shared libc, checked as any dynamic program.
# An ezo for another architecture is checked the same way (readelf and nm
# read any ELF file).
source "$(dirname "$0")/lib.sh"

die() {
  echo "check_hardening.sh: FAILED: $*" >&2
  exit 1
}

build=${1:?usage: check_hardening.sh <build directory>}
ezo=$build/ezo
bash scripts/setup.sh --only devscripts binutils
[[ -f "$ezo" ]] || die "no $ezo"

skip=(--nocfprotection)
kind="dynamically linked"
if ! grep -q '^ *INTERP\b' < <(readelf -lW "$ezo"); then
  grep -q '^ *Type: *DYN\b' < <(readelf -hW "$ezo") || die "$ezo is static but not a position-independent executable"
  skip+=(--nostackprotector)
  kind="static PIE, its stack protector checked on the objects"
fi
# Its report lists what it was told to skip as "no ... (ignored)": shown
# only when it finds fault.
report=$(hardening-check "${skip[@]}" "$ezo" 2>&1) || die "hardening-check finds $ezo lacking:"$'\n'"$report"

mapfile -t objects < <(find "$build/CMakeFiles/ezo.dir" "$build/CMakeFiles/ezo_client.dir" -name '*.o' | sort)
((${#objects[@]})) || die "no objects of ezo under $build/CMakeFiles"
machine=$(readelf -hW "$ezo" | sed -n 's/^ *Machine: *//p')
cf_protection=
if [[ "$machine" == *X86-64* || "$machine" == *80386* ]]; then
  for object in "${objects[@]}"; do
    grep -q 'x86 feature: IBT, SHSTK' < <(readelf -n "$object") ||
      die "$object is not compiled with control-flow protection (-fcf-protection)"
  done
  cf_protection="have IBT/SHSTK and "
fi
imports=$(nm --undefined-only --format=just-symbols "${objects[@]}" 2>/dev/null | sort -u)
grep -qx '__stack_chk_fail' <<<"$imports" || die "no object of ezo calls __stack_chk_fail"
grep -qE '^__[a-z0-9_]+_chk$' <<<"$imports" || die "no object of ezo calls a fortified (__*_chk) function"
fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imports" | tr '\n' ' ')
echo "check_hardening.sh: $ezo ($kind, $machine) passes hardening-check; its ${#objects[@]} objects" \
     "${cf_protection}call __stack_chk_fail and ${fortified% }"
