#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the Debian archive this machine's apt uses for its own release, and
# on a second line its security archive (empty when there is none), from the
# enabled deb entries of apt's sources, one-line and deb822 alike.
#   bash scripts/debian_archive.sh
set -euo pipefail

# Lists "<uri> <suite>" for every enabled deb line of apt's sources.
apt_sources() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"; key = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^[ \t]/) { value = line }
          else { key = tolower(substr(line, 1, index(line, ":") - 1)); value = substr(line, index(line, ":") + 1) }
          if (key == "types") types = types " " value
          else if (key == "uris") uris = uris " " value
          else if (key == "suites") suites = suites " " value
          else if (key == "enabled") enabled = value
        }
        gsub(/[ \t]/, "", enabled)
        if (tolower(enabled) == "no" || (" " types " ") !~ /[ \t]deb[ \t]/) next
        nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) if (u[a] != "" && s[b] != "") print u[a], s[b]
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    sed -E 's/#.*//; s/\[[^]]*\]//' "$file" | awk '$1 == "deb" { print $2, $3 }'
  done
}

# shellcheck disable=SC1091
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive=$(apt_sources | awk -v r="$release" '$2 == r { print $1; exit }')
security=$(apt_sources | awk -v r="$release-security" '$2 == r { print $1; exit }')
if [[ -z "$release" || -z "$archive" ]]; then
  echo "no Debian archive for this machine's release (${release:-unknown}) in apt's sources" >&2
  exit 2
fi
printf '%s\n%s\n' "$archive" "$security"
