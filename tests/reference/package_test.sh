#!/usr/bin/env bash
# Builds the Debian package from the built tree with cpack and inspects it:
# file list, control fields, maintainer scripts; then runs the packaged tool
# from the unpacked files against the virtual receiver.
# Usage: package_test.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1
prefix=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
debs=("$out"/norba_*_"$arch".deb)
[[ -f ${debs[0]} ]] || { echo "no norba_<version>_$arch.deb in: $(ls "$out")"; exit 1; }
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | sed -E 's/ -> .*//' | awk '{ print $6 }' | sed 's|^\./|/|')
for want in "$prefix/bin/norba" "/libnorba\.so\.1$" "/libnorba\.so$" "/libgauge\.so\.1$" "/libnorba_sim\.so$" \
            "$prefix/include/norba/norba\.h$" "/pkgconfig/norba\.pc$" "/pkgconfig/gauge\.pc$" \
            "/cmake/norba/norbaConfig\.cmake$" "/cmake/norba/norbaTargets\.cmake$" "/rules\.d/70-norba\.rules$" \
            "$prefix/share/man/man1/norba\.1$" "/bash-completion/completions/norba$" "/zsh/.*/_norba$" \
            "/norba/__init__\.py$" "/norba/_native\.py$" "/norba/errors\.py$" "/norba/_config\.py$" \
            "$prefix/share/norba/web/index\.html$" "$prefix/share/norba/web/app\.js$" "/norba/norba_fronts\.so$"; do
    grep -q -- "$want" <<<"$files" || { echo "missing from the package: $want"; fail=1; }
done

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == norba ]] || { echo "Package: $(field Package)"; fail=1; }
[[ $(field Architecture) == "$arch" ]] || { echo "Architecture: $(field Architecture)"; fail=1; }
[[ -n $(field Version) ]] || { echo "no Version"; fail=1; }
depends=$(field Depends)
for dep in libusb-1.0-0 libhidapi-hidraw0 libc6 libcpp-httplib libmosquitto1; do
    grep -q "$dep" <<<"$depends" || { echo "Depends lacks $dep: $depends"; fail=1; }
done
grep -q python3 <<<"$(field Recommends)" || { echo "Recommends lacks python3"; fail=1; }

mkdir "$out/control"
dpkg-deb -e "$deb" "$out/control"
grep -q "udevadm control --reload-rules" "$out/control/postinst" || { echo "postinst does not reload udev"; fail=1; }
grep -qx "activate-noawait ldconfig" "$out/control/triggers" || { echo "no ldconfig trigger"; fail=1; }
[[ -x $out/control/postinst ]] || { echo "postinst not executable"; fail=1; }
sh -n "$out/control/postinst" && sh -n "$out/control/postrm" || fail=1

# The packaged tool finds its library and the virtual receiver beside it.
dpkg-deb -x "$deb" "$out/root"
"$out/root$prefix/bin/norba" --virtual --state "$out/rx.state" info >"$out/info.txt" ||
    { echo "the packaged norba failed:"; cat "$out/info.txt"; fail=1; }
exit $fail
