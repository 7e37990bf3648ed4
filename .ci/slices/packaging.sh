#!/usr/bin/env bash
# The packages, built as a user builds them and tested by installing them: the Debian package
# for amd64 (linted, installed with apt-get, run, its manual shown, removed), the one for arm64
# (linted, its binary run under qemu-aarch64) and the Windows zip (unpacked, run under Wine).
# Each run filters the shipped example and must give the build's own output.bmp byte for byte.
# Runs as root (apt-get), with what .ci/install-packages installs for it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
started=$SECONDS

fail() { echo "packaging: FAIL: $*" >&2; exit 1; }

missing=()
for need in cmake:cmake make:make g++:g++ dpkg-shlibdeps:dpkg-dev lintian:lintian man:man-db \
  groff:groff-base aarch64-linux-gnu-g++:g++-aarch64-linux-gnu \
  qemu-aarch64-static:qemu-user-static x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
  wine:wine; do
  command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
done
[ ${#missing[@]} -eq 0 ] || fail "missing commands; apt-get install ${missing[*]}"
[ "$(id -u)" = 0 ] || fail "installing the package with apt-get needs root"
# A quivel installed before would make apt-get keep it (same version) and test nothing.
! dpkg -s quivel >/dev/null 2>&1 || fail "a quivel package is installed already; remove it first"

scratch=$(mktemp -d)
installed=no
cleanup() {
  if [ $installed = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quivel >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# 1. The three packages, each from its own build folder by its workflow preset (configure,
#    build, cpack), with no tests: neither GoogleTest nor SIMDe is needed.
for preset in package package-aarch64 package-windows; do
  rm -f "build-$preset"/quivel_*.deb "build-$preset"/quivel-*.zip
  cmake --workflow --preset "$preset" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "building the $preset package"; }
done
deb_amd64=$(echo build-package/quivel_*_amd64.deb)
deb_arm64=$(echo build-package-aarch64/quivel_*_arm64.deb)
zip_windows=$(echo build-package-windows/quivel-*-win64.zip)
for file in "$deb_amd64" "$deb_arm64" "$zip_windows"; do
  [ -f "$file" ] || fail "$file was not made"
done
ls -l "$deb_amd64" "$deb_arm64" "$zip_windows"
dpkg-deb --info "$deb_amd64"
dpkg-deb --contents "$deb_amd64"

# 2. lintian: no error and no warning; the informational notes are shown.
for deb in "$deb_amd64" "$deb_arm64"; do
  echo "lintian $deb:"
  status=0
  report=$(lintian --display-info --pedantic --fail-on error,warning "$deb" 2>&1) || status=$?
  echo "${report//running with root privileges is not recommended!/}"
  [ $status = 0 ] || fail "lintian finds errors or warnings in $deb"
done

# 3. The arm64 package states its dependencies (dpkg-shlibdeps cannot read the cross
#    toolchain's libraries): they must be what dpkg-shlibdeps computes for the amd64 build of
#    the same source, the binary must need the same libraries, and no glibc symbol version
#    beyond the one it names.
mkdir "$scratch/amd64" "$scratch/arm64"
dpkg-deb -x "$deb_amd64" "$scratch/amd64"
dpkg-deb -x "$deb_arm64" "$scratch/arm64"
depends_amd64=$(dpkg-deb -f "$deb_amd64" Depends)
depends_arm64=$(dpkg-deb -f "$deb_arm64" Depends)
[ "$depends_amd64" = "$depends_arm64" ] ||
  fail "arm64 Depends ($depends_arm64) differs from amd64's computed one ($depends_amd64): update cmake/packaging.cmake"
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
[ "$(needed "$scratch/amd64/usr/bin/quivel")" = "$(needed "$scratch/arm64/usr/bin/quivel")" ] ||
  fail "the arm64 binary needs other libraries than the amd64 one"
glibc_arm64=$(readelf -V --wide "$scratch/arm64/usr/bin/quivel" | grep -o 'GLIBC_[0-9.]*' |
  sed 's/GLIBC_//' | sort -V | tail -1)
glibc_stated=$(echo "$depends_arm64" | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
dpkg --compare-versions "$glibc_arm64" le "$glibc_stated" ||
  fail "the arm64 binary needs GLIBC_$glibc_arm64, its package states libc6 (>= $glibc_stated)"
echo "arm64 Depends as computed for amd64: $depends_arm64 (arm64 binary needs up to GLIBC_$glibc_arm64)"

# The build's own result, which every installed copy must give byte for byte.
run_dir() {
  mkdir "$scratch/$1" && cp "$source_dir"/examples/picture.bmp examples/box_blur_3x3.bmp "$scratch/$1/"
}
run_dir reference
(cd "$scratch/reference" && "$source_dir/build-package/quivel" picture.bmp box_blur_3x3.bmp >/dev/null) ||
  fail "the built quivel did not run the example"
same_result() {
  cmp "$scratch/reference/output.bmp" "$scratch/$1/output.bmp" ||
    fail "$2 gave another output.bmp than the build"
  echo "$2: output.bmp the same as the build's"
}

# 4. Installed with apt-get, as a user would; run, its manual read; removed without a trace.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb_amd64" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt-get install ./$deb_amd64"; }
installed=yes
[ "$(command -v quivel)" = /usr/bin/quivel ] || fail "quivel on the PATH is $(command -v quivel), not /usr/bin/quivel"
dpkg-query -W -f='${Package} ${Version} ${Architecture} ${Section}: ${Description}\n' quivel | head -1
run_dir installed
(cd "$scratch/installed" && quivel picture.bmp box_blur_3x3.bmp >/dev/null) ||
  fail "the installed quivel did not run the example"
same_result installed "installed /usr/bin/quivel"
man_page=$(man -w quivel) || fail "man finds no page for quivel (does dpkg exclude /usr/share/man here?)"
[ "$man_page" = /usr/share/man/man1/quivel.1.gz ] || fail "man quivel shows $man_page"
MANWIDTH=80 man quivel 2>&1 | grep -q 'quivel - filter a 24-bit BMP picture with a matrix picture' ||
  fail "man quivel does not show the page"
echo "man quivel: shows $man_page"
dpkg -L quivel >"$scratch/files"
while read -r path; do [ -d "$path" ] || echo "$path"; done <"$scratch/files" >"$scratch/own_files"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quivel >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt-get remove quivel"; }
installed=no
left=$(while read -r path; do [ ! -e "$path" ] || echo "$path"; done <"$scratch/own_files")
[ -z "$left" ] || fail "left behind after apt-get remove: $left"
[ ! -e /usr/share/doc/quivel ] || fail "/usr/share/doc/quivel left behind"
status=$(dpkg-query -W -f='${db:Status-Status}' quivel 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still holds quivel as $status"
echo "apt-get remove: the $(wc -l <"$scratch/own_files") files of the package are gone, dpkg forgot it"

# 5. The arm64 binary from its package, under qemu-aarch64 (its default CPU has every extension).
run_dir arm64-run
(cd "$scratch/arm64-run" &&
  qemu-aarch64-static -L /usr/aarch64-linux-gnu "$scratch/arm64/usr/bin/quivel" picture.bmp box_blur_3x3.bmp >/dev/null) ||
  fail "the arm64 package's quivel did not run under qemu-aarch64"
same_result arm64-run "arm64 package's quivel under qemu-aarch64"

# 6. The Windows zip unpacked into a fresh folder: what it holds, no MinGW runtime DLL needed,
#    and quivel.exe under Wine. Wine's output goes to files, so no Wine service keeps a pipe of
#    the caller open.
mkdir "$scratch/windows"
(cd "$scratch/windows" && cmake -E tar xf "$source_dir/$zip_windows") || fail "unpacking $zip_windows"
folder=$(echo "$scratch"/windows/quivel-*-win64)
listing=$(cd "$folder" && LC_ALL=C ls | tr '\n' ' ')
[ "$listing" = "COPYRIGHT.txt MANUAL.txt README.txt quivel.exe " ] || fail "the zip holds: $listing"
dlls=$(x86_64-w64-mingw32-objdump -p "$folder/quivel.exe" | sed -n 's/.*DLL Name: //p' | paste -sd' ')
! echo "$dlls" | grep -qiE 'libstdc|libgcc|winpthread' || fail "quivel.exe needs a MinGW DLL: $dlls"
grep -q 'quivel - filter a 24-bit BMP picture' "$folder/MANUAL.txt" || fail "MANUAL.txt is not the manual"
run_dir windows-run
(cd "$scratch/windows-run" &&
  WINEDEBUG=-all wine "$folder/quivel.exe" picture.bmp box_blur_3x3.bmp </dev/null >wine.out 2>&1) ||
  { cat "$scratch/windows-run/wine.out"; fail "quivel.exe from the zip did not run under Wine"; }
same_result windows-run "quivel.exe from the zip under Wine (imports $dlls)"

echo "packaging slice took $((SECONDS - started)) s"
