#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a release that scripts/release.sh made, as its users take it:
#   bash scripts/release_check.sh [release directory] [next release directory]
#  - SHA256SUMS and its signature verify with the release's key; a byte
#    flipped in a tarball fails the sums, and one in SHA256SUMS the signature;
#  - each static tarball runs in a root that holds no C library, only a
#    static busybox and the tarball (another architecture under qemu-user):
#    the usage text, and ezo begin against divo-sample. armhf's ezo keeps
#    the C library shared: it must fail to start there, and run once
#    Debian's libc6 is unpacked into the root;
#  - in a fresh minimal root of each Debian release of the release
#    (scripts/fresh_root.sh), the README's Install blocks, taken from
#    README.md, run as written, the release served at their address over
#    HTTPS (a throwaway authority vouches for it there). With the server
#    gone, they stop before they change the system. Served, the key's
#    fingerprint is shown; apt, with the build for the Debian release
#    before installed first, verifies and takes the build for this one,
#    which prints what the release's static ezo prints against divo-sample,
#    with the same statuses; the static tarball unpacks into /usr/local,
#    leaving its modes, and bash, zsh and fish then complete ezo; and
#    apt-get purge leaves no file of the package;
#  - the first Debian release's root: apt refuses a changed InRelease and a
#    changed package served there, and, given a next release (a later
#    version), apt-get upgrade takes it from the same address;
#  - release.sh run again, at another build path and under umask 077, gives
#    the same bytes but for the signatures, the key (a throwaway one is new
#    each run) and the Release files' Date, which reprepro takes from the
#    clock.
# One line a step; logs in build-release-check/logs/.
source "$(dirname "$0")/lib.sh"

check=$top/build-release-check
logs=$check/logs
sample=$check/sample/divo-sample
native=$(native_architecture)
address=https://example.org/ezo

binary_version_of() { bash scripts/version.sh --binary "$1" "${2:-.}"; }

# flip_byte <file>: the byte in the middle of the file, inverted.
flip_byte() {
  local offset=$(($(stat -c %s "$1") / 2)) byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$1" | tr -d ' ')
  printf '%b' "\\$(printf %03o $((255 - byte)))" | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# start_sample <socket>: divo-sample without pauses, once its socket is there.
start_sample() {
  rm -f "$1"
  "$sample" --pause=0 "$1" >/dev/null 2>&1 &
  sample_pid=$!
  local _
  for _ in $(seq 100); do
    [[ -S "$1" ]] && return 0
    sleep 0.05
  done
  echo "divo-sample did not start on $1"
  return 1
}
stop_sample() { kill "$sample_pid" 2>/dev/null; wait "$sample_pid" 2>/dev/null || true; }

# --- The sums and their signature.

sums_verify() {
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS && gpgv --keyring ./ezo-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS)
}

flipped_bytes_refused() {
  local copy=$check/tampered tarball
  tarball=$(cd "$dist" && echo ezo-*-linux-"$native".tar.gz)
  rm -rf "$copy" && cp -r "$dist" "$copy" && flip_byte "$copy/$tarball" || return
  if (cd "$copy" && sha256sum --quiet -c SHA256SUMS); then
    echo "FAILED: sha256sum -c passes with a byte of $tarball flipped"
    return 1
  fi
  cp "$dist/$tarball" "$copy/" && flip_byte "$copy/SHA256SUMS" || return
  if (cd "$copy" && gpgv --keyring ./ezo-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS); then
    echo "FAILED: the signature verifies with a byte of SHA256SUMS flipped"
    return 1
  fi
  echo "a byte flipped in a tarball fails sha256sum -c; one in SHA256SUMS fails gpgv"
}

# --- The static tarballs, where no C library is.

# static_root <arch> <root>: a static busybox, the tarball unpacked, and for
# another architecture its emulator, a static program too.
static_root() {
  local arch=$1 root=$2
  rm -rf "$root" && mkdir -p "$root/bin" "$root/var/run" "$root/srv/shop" "$root/tmp" &&
    cp /bin/busybox "$root/bin/busybox" &&
    tar -xzf "$dist"/ezo-*-linux-"$arch".tar.gz -C "$root" && mv "$root"/ezo-*-linux-"$arch" "$root/ezo" || return
  [[ "$arch" == "$native" ]] || cp "$(command -v "$(emulator_of "$arch")")" "$root/bin/"
}

emulator_of() { echo "qemu-$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null | sed 's/^i686$/i386/; s/^powerpc64le$/ppc64le/')-static"; }

# in_static_root <arch> <root> [ezo arguments...]: ezo, run in the root from
# /srv/shop, through the emulator where it needs one.
in_static_root() {
  local arch=$1 root=$2 emulator=()
  shift 2
  [[ "$arch" == "$native" ]] || emulator=("/bin/$(emulator_of "$arch")")
  chroot "$root" /bin/busybox env -i PWD=/srv/shop /bin/busybox sh -c 'cd /srv/shop && exec "$@"' \
    sh "${emulator[@]}" /ezo/bin/ezo "$@"
}

no_c_library_in() {
  local found
  found=$(find "$1" \( -name 'libc.so*' -o -name 'ld-linux*' -o -name 'ld64.so*' -o -name 'libc-*.so' \) -print -quit)
  [[ -z "$found" ]] || { echo "FAILED: a C library is in $1: $found"; return 1; }
}

# runs_in <arch> <root>: the usage text with status 0, and ezo begin answered
# by divo-sample with status 0.
runs_in() {
  local arch=$1 root=$2 out status=0
  out=$(in_static_root "$arch" "$root") || status=$?
  if [[ "$out" != "Usage: ezo <file.yaml>" || $status -ne 0 ]]; then
    echo "FAILED: ezo printed '$out', status $status"
    return 1
  fi
  start_sample "$root/var/run/divo.sock" || return
  out=$(in_static_root "$arch" "$root" begin shop 2>&1) || status=$?
  stop_sample
  sed 's/^/    /' <<<"$out"
  if [[ $status -ne 0 || "$out" != *"/srv/shop"* ]]; then
    echo "FAILED: ezo begin shop: status $status"
    return 1
  fi
  echo "ezo for $arch: the usage text and ezo begin, each with status 0"
}

# static_tarball_runs <arch>: as above; an ezo that keeps the C library
# shared must fail without it, and run with Debian's libc6 unpacked.
static_tarball_runs() {
  local arch=$1 root=$check/static-$1 status=0 deb
  static_root "$arch" "$root" && no_c_library_in "$root" || return
  if readelf -lW "$root/ezo/bin/ezo" | grep -q '^ *INTERP\b'; then
    in_static_root "$arch" "$root" >/dev/null 2>&1 || status=$?
    if ((status == 0)); then
      echo "FAILED: the $arch ezo loads the C library, yet ran without one"
      return 1
    fi
    echo "without a C library the $arch ezo does not start (status $status)"
    mkdir -p "$check/debs" && (cd "$check/debs" && apt-get download "libc6:$arch") || return
    deb=$(echo "$check"/debs/libc6_*_"$arch".deb)
    dpkg-deb --extract "$deb" "$root" && echo "with $(basename "$deb") unpacked:" || return
  fi
  runs_in "$arch" "$root"
}

# --- The README's Install blocks, in a fresh Debian root ($FRESH_ROOT),
# run by scripts/fresh_root.sh.

# block <name>: the block of README.md's Install section that opens with
# ```sh <name>.
block() {
  awk -v name="$1" '/^## / { section = $0 } section == "## Install" && $0 == "```sh " name { inside = 1; next }
                    inside && /^```$/ { exit } inside' README.md
}

in_root() { fresh_root_shell "export DEBIAN_FRONTEND=noninteractive; $1"; }

# run_block <name> [what]: the block in the root's /root, as root types it.
run_block() {
  local code
  code=$(block "$1")
  [[ -n "$code" ]] || { echo "FAILED: README.md's Install section has no block \`\`\`sh $1"; return 1; }
  echo "== README's $1 block${2:+ ($2)}"
  in_root "$code"
}

# The release served at the README's address: example.org is 127.0.0.1 in
# the root, and its certificate is of an authority the root trusts, which
# curl's and apt's ca-certificates take in when the key block installs it.
serve() {
  local authority=$check/authority
  mkdir -p "$served" "$authority" &&
    ln -sfn "$1" "$served/ezo" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=ezo release checks' \
      -keyout "$authority/ca.key" -out "$authority/ca.crt" -addext basicConstraints=critical,CA:TRUE 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=example.org -keyout "$authority/server.key" \
      -out "$authority/server.csr" 2>/dev/null &&
    openssl x509 -req -in "$authority/server.csr" -CA "$authority/ca.crt" -CAkey "$authority/ca.key" \
      -CAcreateserial -days 2 -extfile <(echo subjectAltName=DNS:example.org) -out "$authority/server.crt" 2>/dev/null ||
    return
  mkdir -p "$FRESH_ROOT/usr/local/share/ca-certificates"
  cp "$authority/ca.crt" "$FRESH_ROOT/usr/local/share/ca-certificates/ezo-release-checks.crt"
  echo "127.0.0.1 example.org" >>"$FRESH_ROOT/etc/hosts"
  if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then
    echo "FAILED: something listens on 127.0.0.1:443 already, where the release is to be served"
    return 1
  fi
  coproc server { python3 scripts/https_server.py "$served" 127.0.0.1 443 "$authority/server.crt" "$authority/server.key" 2>>"$logs/https-$suite.log"; }
  local line
  read -r line <&"${server[0]}" && [[ "$line" == serving ]] || { echo "FAILED: the HTTPS server did not start"; return 1; }
}
publish() { ln -sfn "$1" "$served/ezo"; }

installed_version() {
  in_root "dpkg-query -W -f='\${Status} \${Version}' ezo 2>/dev/null" | sed -n 's/^install ok installed //p'
}

# With nothing served, the key and apt blocks stop before they change the
# system.
stopped_early() {
  publish "$check/nothing"
  ! run_block key "nothing served" >>"$logs/apt-$suite-unserved.log" 2>&1 &&
    ! run_block apt "nothing served" >>"$logs/apt-$suite-unserved.log" 2>&1 || {
    echo "FAILED: a block with nothing served did not fail"
    return 1
  }
  if [[ -e "$FRESH_ROOT/etc/apt/sources.list.d/ezo.sources" || -e "$FRESH_ROOT/etc/apt/keyrings/ezo-archive-keyring.gpg" ]]; then
    echo "FAILED: the apt block changed apt's sources with nothing served"
    return 1
  fi
  echo "with nothing served, the key and apt blocks fail and leave apt's sources as they were"
}

key_shown() {
  local shown wanted
  shown=$(run_block key) || { echo "$shown"; return 1; }
  wanted=$(gpg --homedir "$(mktemp -d)" --show-keys --with-colons "$dist/ezo-archive-keyring.gpg" 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')
  grep -q "$(sed 's/\(....\)/\1 */g' <<<"$wanted")" <<<"$shown" ||
    { echo "FAILED: the key block did not show the fingerprint $wanted:"; echo "$shown"; return 1; }
  echo "the key block shows the release key's fingerprint, $wanted"
}

# The build for the Debian release before this one installed, as after an
# upgrade of Debian; the apt block then names this one.
earlier_build_installed() {
  local earlier=$1
  printf '%s\n' 'Types: deb' "URIs: $address/debian" "Suites: $earlier" 'Components: main' \
    'Signed-By: /etc/ezo-earlier.gpg' >"$FRESH_ROOT/etc/apt/sources.list.d/ezo.sources"
  cp "$dist/ezo-archive-keyring.gpg" "$FRESH_ROOT/etc/ezo-earlier.gpg"
  in_root 'apt-get update && apt-get install -y ezo' >"$logs/apt-$suite-earlier.log" 2>&1 &&
    echo "the build for $earlier installed: $(installed_version)"
}

apt_installs() {
  local expected
  expected=$(binary_version_of "$suite")
  run_block apt >"$logs/apt-$suite-install.log" 2>&1 || { tail -n 20 "$logs/apt-$suite-install.log"; return 1; }
  if [[ "$(installed_version)" != "$expected" ]]; then
    echo "FAILED: apt installed ezo '$(installed_version)', not $expected"
    return 1
  fi
  echo "the apt block verified the repository and installed ezo $expected"
}

# session <ezo in the root>: what ezo prints against a fresh divo-sample,
# from /srv/shop, with each run's status.
session() {
  start_sample "$FRESH_ROOT/run/divo.sock" || return
  local words
  for words in "" "begin shop" "site.yaml" "end shop" "end nightly"; do
    echo "\$ ezo $words"
    in_root "cd /srv/shop && $1 $words; echo \"exit status: \$?\"" 2>&1
  done
  stop_sample
}

runs_as_the_release_does() {
  local out=$logs/apt-$suite
  mkdir -p "$FRESH_ROOT/srv/shop" "$FRESH_ROOT/opt/release"
  cp sample/site.yaml "$FRESH_ROOT/srv/shop/"
  tar -xzf "$dist"/ezo-*-linux-"$native".tar.gz -C "$FRESH_ROOT/opt/release" --strip-components=2 --wildcards '*/bin/ezo'
  session /usr/bin/ezo >"$out-installed.out"
  session /opt/release/ezo >"$out-static.out"
  sed 's/^/    /' "$out-installed.out"
  if ! cmp -s "$out-installed.out" "$out-static.out"; then
    echo "FAILED: the installed ezo prints otherwise than the release's static one:"
    diff "$out-static.out" "$out-installed.out" | head -n 20
    return 1
  fi
  [[ "$(sed -n 's/^exit status: //p' "$out-installed.out" | xargs)" == "0 0 0 0 1" ]] ||
    { echo "FAILED: the statuses are not 0 0 0 0 1"; return 1; }
  echo "the installed ezo prints what the release's static ezo prints, with statuses 0 0 0 0 1"
}

# refused <what> <command in the root> <apt's reason>: the command must
# fail, for that reason.
refused() {
  local out
  if out=$(in_root "$2" 2>&1); then
    echo "FAILED: $1 succeeded"
    return 1
  fi
  echo "$out" >>"$logs/apt-$suite-refused.log"
  grep -q -- "$3" <<<"$out" || { echo "FAILED: $1 failed, but not for '$3':"; grep -E '^(E|W):' <<<"$out"; return 1; }
  echo "$1: refused ($(grep -m1 -o -- "$3.*" <<<"$out"))"
}

changes_refused() {
  local changed=$check/changed-$suite deb
  rm -rf "$changed" && mkdir -p "$changed" && cp -r "$dist" "$changed/release" && cp -r "$dist" "$changed/package" ||
    return
  sed -i '0,/^Origin: ezo$/s//Origin: ezp/' "$changed/release/debian/dists/$suite/InRelease"
  publish "$changed/release"
  # apt keeps the lists it verified before and only warns: without them, as
  # on a machine that names the repository for the first time, it fails.
  rm -f "$FRESH_ROOT"/var/lib/apt/lists/example.org_*
  refused "apt-get update with a byte of InRelease changed" 'apt-get update' 'signatures were invalid: BADSIG' || return
  deb=$(find "$changed/package/debian/pool" -name "ezo_$(binary_version_of "$suite")_$native.deb")
  flip_byte "$deb"
  publish "$changed/package"
  in_root 'apt-get update && apt-get clean' >>"$logs/apt-$suite-refused.log" 2>&1
  refused "apt-get install --reinstall with a byte of the package changed" 'apt-get install -y --reinstall ezo' \
    'Hash Sum mismatch' || return
  publish "$dist"
  in_root 'apt-get update' >>"$logs/apt-$suite-refused.log" 2>&1
}

next_release_upgrades() {
  local expected
  expected=$(binary_version_of "$suite" "$next_source")
  # Published now, after the release before: apt asks whether InRelease
  # changed since it last fetched it.
  find "$next" -exec touch {} +
  publish "$next"
  in_root 'apt-get update && apt-get upgrade -y' >"$logs/apt-$suite-next.log" 2>&1 ||
    { tail -n 20 "$logs/apt-$suite-next.log"; return 1; }
  [[ "$(installed_version)" == "$expected" ]] ||
    { echo "FAILED: with the next release published, apt-get upgrade gave '$(installed_version)', not $expected"; return 1; }
  echo "with the next release published at the same address, apt-get upgrade gave $expected"
  publish "$dist"
}

purge_leaves_nothing() {
  local files path left=()
  files=$(in_root 'dpkg -L ezo')
  in_root 'apt-get purge -y ezo' >"$logs/apt-$suite-purge.log" 2>&1
  while read -r path; do
    [[ -e "$FRESH_ROOT$path" && ! -d "$FRESH_ROOT$path" ]] && left+=("$path")
  done <<<"$files"
  [[ -e "$FRESH_ROOT/usr/share/doc/ezo" ]] && left+=(/usr/share/doc/ezo)
  in_root 'dpkg-query -W ezo' >/dev/null 2>&1 && left+=("dpkg's record of ezo")
  ((${#left[@]} == 0)) || { echo "FAILED: the purge left ${left[*]}"; return 1; }
  echo "apt-get purge ezo left none of the package's $(wc -l <<<"$files") paths"
}

modes_of_usr_local() { (cd "$FRESH_ROOT/usr/local" && find . -maxdepth 3 -type d -printf '%p %m %u:%g\n' | sort); }

# The static block, and the shells finding its completion on their own.
static_block_completes() {
  local before
  before=$(modes_of_usr_local)
  in_root 'apt-get install -y curl gpgv bash-completion zsh fish' >"$logs/apt-$suite-static.log" 2>&1 &&
    run_block static >>"$logs/apt-$suite-static.log" 2>&1 &&
    run_block fish >>"$logs/apt-$suite-static.log" 2>&1 || { tail -n 20 "$logs/apt-$suite-static.log"; return 1; }
  if ! diff <(echo "$before") <(modes_of_usr_local | grep -Fxf <(echo "$before")) >/dev/null; then
    echo "FAILED: unpacking the tarball changed the modes of /usr/local's directories:"
    diff <(echo "$before") <(modes_of_usr_local)
    return 1
  fi
  in_root '/usr/local/bin/ezo' | grep -qx 'Usage: ezo <file.yaml>' || { echo "FAILED: /usr/local/bin/ezo does not run"; return 1; }
  local bash_says zsh_says fish_says
  bash_says=$(in_root "bash -lic 'declare -F _completion_loader >/dev/null && _completion_loader ezo; complete -p ezo' 2>/dev/null")
  zsh_says=$(in_root "zsh -fc 'autoload -Uz compinit && compinit -u && print -r -- \$_comps[ezo]'" 2>&1)
  fish_says=$(in_root "fish -c 'complete -C\"ezo \"'" 2>&1 | xargs)
  echo "bash: $bash_says; zsh: $zsh_says; fish: $fish_says"
  [[ "$bash_says" == "complete -F _ezo ezo" && "$zsh_says" == _ezo && " $fish_says " == *" begin "*" end "* ]] ||
    { echo "FAILED: a shell does not complete ezo from /usr/local"; return 1; }
  echo "the static block unpacked into /usr/local, its modes kept, and bash, zsh and fish complete ezo"
}

in_root_checks() {
  local earlier=$1 status=0
  served=$check/served-$suite
  serve "$dist" || return
  stopped_early || status=1
  publish "$dist"
  key_shown || status=1
  if [[ -n "$earlier" ]]; then earlier_build_installed "$earlier" || status=1; fi
  apt_installs || return
  runs_as_the_release_does || status=1
  if [[ -z "$earlier" ]]; then
    changes_refused || status=1
    if [[ -n "$next" ]]; then next_release_upgrades || status=1; fi
  fi
  purge_leaves_nothing || status=1
  static_block_completes || status=1
  in_root 'apt-get clean'
  return "$status"
}

# --- The same bytes again.

same_again() {
  local again=$check/again file differ=0
  local architectures
  mapfile -t architectures < <(architectures_of "$dist")
  # With a throwaway key of its own: the path a release without a key takes.
  (umask 077 && env -u EZO_RELEASE_KEY -u GNUPGHOME RELEASE_BUILD_DIR="$check/again-build" \
     bash scripts/release.sh "$again" "${releases[@]}" "${architectures[@]}") \
    >"$logs/release-again.log" 2>&1 || { tail -n 20 "$logs/release-again.log"; return 1; }
  if ! diff <(cd "$dist" && find . -type f | LC_ALL=C sort) <(cd "$again" && find . -type f | LC_ALL=C sort); then
    echo "FAILED: the two releases hold other files"
    return 1
  fi
  while read -r file; do
    case $file in
      SHA256SUMS.asc | ezo-archive-keyring.gpg | debian/dists/*/InRelease | debian/dists/*/Release.gpg) ;;
      debian/dists/*/Release)
        diff -q <(grep -v '^Date:' "$dist/$file") <(grep -v '^Date:' "$again/$file") >/dev/null ||
          { echo "$file differs beyond its Date"; differ=1; } ;;
      *) cmp -s "$dist/$file" "$again/$file" || { echo "$file differs"; differ=1; } ;;
    esac
  done < <(cd "$dist" && find . -type f | sed 's|^\./||')
  ((differ == 0)) && echo "the same bytes under umask 077: $(cd "$dist" && find . -type f | wc -l) files"
  return "$differ"
}

# --- The run.

releases_of() { find "$1/debian/dists" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -V; }
architectures_of() { find "$1" -maxdepth 1 -name 'ezo-*-linux-*.tar.gz' -printf '%f\n' | sed 's/.*-linux-//; s/\.tar\.gz$//'; }

if [[ "${1:-}" == --in-root ]]; then
  suite=$2 dist=$3 next=$4 next_source=$5
  in_root_checks "${6:-}"
  exit
fi

dist=$(realpath "${1:-dist}")
next=$(realpath -m "${2:-}")
[[ -n "${2:-}" ]] || next=
next_source=
if [[ -n "$next" ]]; then
  next_source=$(realpath "$next/..")
  [[ -f "$next_source/CMakeLists.txt" ]] || { echo "release_check.sh: the next release must lie in its clone, as .ci/run makes it" >&2; exit 2; }
fi
# The Debian releases in the order of .ci/matrix, those the release holds.
read -ra releases <<<"$(matrix releases | tr ' ' '\n' | grep -Fxf <(releases_of "$dist") | xargs)"
failed=()
checked() { quietly "$logs/$1.log" "${@:2}" || failed+=("$1"); }
rm -rf "$check"
mkdir -p "$logs"
bash scripts/setup.sh --only busybox-static qemu-user-static gpgv python3 mmdebstrap distro-info-data dpkg-dev openssl binutils

checked sums "SHA256SUMS and SHA256SUMS.asc verify with the release's key" sums_verify
checked sums-changed "a flipped byte fails the sums or their signature" flipped_bytes_refused
quietly "$logs/sample.log" "building divo-sample for the checks" bash -c \
  "cmake -S . -B '$check/sample' -DEZO_BUILD_TESTS=OFF && cmake --build '$check/sample' -j$(nproc) --target divo-sample"
while read -r arch; do
  checked "static-$arch" "the $arch tarball: ezo runs in a root with no C library, only busybox" static_tarball_runs "$arch"
done < <(architectures_of "$dist")
earlier=
for release in "${releases[@]}"; do
  checked "apt-$release" "a fresh $release root: the README's Install blocks${earlier:+, the $earlier build upgraded}" \
    bash scripts/fresh_root.sh "$release" "$check/root-$release" \
    bash scripts/release_check.sh --in-root "$release" "$dist" "$next" "$next_source" "$earlier"
  earlier=$release
done
checked reproducible "release.sh again at another build path, under umask 077: the same bytes but for the signatures" same_again

if ((${#failed[@]})); then
  echo "release_check.sh: FAILED: ${failed[*]} (logs in $logs/)"
  exit 1
fi
echo "release_check.sh: the release in $dist passed every check"
