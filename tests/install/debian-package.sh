#!/usr/bin/env bash
# The Debian package made from the built tree by CPack: named and described as a package manager shows it, its
# library dependencies computed, and holding the program, its library, its data, the desktop entry, the
# metainfo and every icon, all under /usr.
#
# Arguments: build folder, project version, then the install folders relative to the prefix: binaries,
# private library, data root, the program's own data.
set -euo pipefail

build=$1 version=$2 bindir=$3 libdir=$4 datadir=$5 appdata=$6
id=com.quendel.Quendel
work=$(mktemp -d "${TMPDIR:-/tmp}/quendel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
fi
shopt -s nullglob
packages=("$work"/quendel_*.deb)
if [ ${#packages[@]} -ne 1 ]; then
    echo "FAIL: cpack made ${#packages[@]} packages named quendel_*.deb: $(ls "$work")" >&2
    exit 1
fi
deb=${packages[0]}
case "$(basename "$deb")" in
    quendel_"$version"_*.deb) ;;
    *) fail "the package file $(basename "$deb") does not carry version $version" ;;
esac

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quendel ] || fail "the package is named '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "the package's version is '$(field Version)'"
[ "$(field Section)" = utils ] || fail "the package's section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "the package names no maintainer"
[ -n "$(field Description)" ] || fail "the package has no description"
long=$(field Description | awk 'length > 79')
[ -z "$long" ] || fail "the package's description has lines of 80 columns or more: $long"
depends=$(field Depends)
# Computed from what the program and its library link, not written by hand; plus what they find at run time.
for needed in libc6 libqt6widgets6 libqt6core6 libgeonames0 libsqlite3-0 libpq5 libzip4 libical3 \
    breeze-icon-theme libqt6svg6 xdg-utils; do
    grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "the package does not depend on $needed: $depends"
done

# Removing the package must leave nothing of it behind: no maintainer script that dpkg keeps until a purge
# (a package with one stays "config-files" after apt-get remove), no configuration file.
control="$work/control"
dpkg-deb --control "$deb" "$control"
for member in preinst postinst prerm postrm conffiles; do
    [ ! -e "$control/$member" ] || fail "the package carries a $member: $(cat "$control/$member")"
done

contents=$(dpkg-deb --contents "$deb")
paths=$(awk '{print $6}' <<<"$contents")
expected=(
    "./usr/$bindir/quendel"
    "./usr/$libdir/libQuendelKit.so"
    "./usr/$appdata/world_map.gpkg"
    "./usr/$datadir/applications/$id.desktop"
    "./usr/$datadir/metainfo/$id.metainfo.xml"
    "./usr/$datadir/icons/hicolor/scalable/apps/$id.svg"
)
for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("./usr/$datadir/icons/hicolor/${size}x${size}/apps/$id.png")
done
for path in "${expected[@]}"; do
    grep -qx -- "$path" <<<"$paths" || fail "the package does not hold $path"
done
# Installed under /usr alone, owned by root.
stray=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$paths" || true)
[ -z "$stray" ] || fail "the package holds files outside /usr: $stray"
owners=$(awk '{print $2}' <<<"$contents" | sort -u)
[ "$owners" = root/root ] || fail "the package's files are owned by $owners"

if [ "$failures" -gt 0 ]; then
    echo "--- dpkg-deb --info" >&2
    echo "$info" >&2
    echo "--- dpkg-deb --contents" >&2
    echo "$contents" >&2
    exit 1
fi
echo "$(basename "$deb"): $(wc -l <<<"$paths") entries; Depends: $depends"
