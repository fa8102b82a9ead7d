#!/usr/bin/env bash
# The program installed into a staging folder, as a package manager lays it out, then started from there as a
# desktop starts it: in a home of its own, with nothing of the source or build folder in its way. It must find
# its library and its data in the staging tree, read nothing from the source or build folder, and end on
# SIGTERM as it ends on Quit.
#
# Arguments: build folder, source folder, project version, then the install folders relative to the prefix:
# binaries, private library, data root, the program's own data.
set -euo pipefail

build=$1 source=$2 version=$3 bindir=$4 libdir=$5 datadir=$6 appdata=$7
id=com.quendel.Quendel
work=$(mktemp -d "${TMPDIR:-/tmp}/quendel-install-XXXXXX")
program_pid=""
tracer_pid=""
cleanup()
{
    if [ -n "$tracer_pid" ] && kill -0 "$tracer_pid" 2>/dev/null; then
        [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null || true
        kill -KILL "$tracer_pid" 2>/dev/null || true
        wait "$tracer_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Waits up to $1 seconds for a condition (the rest of the arguments) to hold.
wait_for()
{
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

stage="$work/stage"
if ! cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install into a staging folder failed"
    exit 1
fi

# Everything the program and the desktop read of this package.
program="$stage/$bindir/quendel"
needed=(
    "$bindir/quendel"
    "$libdir/libQuendelKit.so"
    "$appdata/world_map.gpkg"
    "$datadir/applications/$id.desktop"
    "$datadir/metainfo/$id.metainfo.xml"
    "$datadir/icons/hicolor/scalable/apps/$id.svg"
)
sizes=(16 22 24 32 48 64 128 256 512)
for size in "${sizes[@]}"; do
    needed+=("$datadir/icons/hicolor/${size}x${size}/apps/$id.png")
done
for file in "${needed[@]}"; do
    [ -s "$stage/$file" ] || fail "$file is not in the staging tree"
done
[ -x "$program" ] || fail "$bindir/quendel is not executable"

# Each bitmap is as large as the folder it is in says (a PNG's width and height follow its signature).
for size in "${sizes[@]}"; do
    png="$stage/$datadir/icons/hicolor/${size}x${size}/apps/$id.png"
    [ -s "$png" ] || continue
    read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$png")
    width=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
    height=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
    [ "$width" = "$size" ] && [ "$height" = "$size" ] ||
        fail "the ${size}x${size} icon is ${width}x${height}"
done

desktop="$stage/$datadir/applications/$id.desktop"
metainfo="$stage/$datadir/metainfo/$id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $id.desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $id.metainfo.xml"
# The entry starts the installed program and shows the installed icon.
grep -qx "Exec=quendel" "$desktop" || fail "the desktop entry does not start quendel"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry does not show $id"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

# The program finds its library through its own run path, relative to where it lies.
if ! readelf -d "$program" | grep -E '(RUNPATH|RPATH)' | grep '\$ORIGIN' >/dev/null; then
    fail "the installed program's run path is not relative to it: $(readelf -d "$program" | grep -E 'RUNPATH|RPATH')"
fi
if readelf -d "$program" | grep -E '(RUNPATH|RPATH)' | grep -F "$build" >/dev/null; then
    fail "the installed program's run path names the build folder"
fi
linked=$(env -u LD_LIBRARY_PATH ldd "$program")
grep -q "libQuendelKit.so => $stage/" <<<"$linked" || fail "libQuendelKit.so is not found in the staging tree: $linked"
if grep -q "not found" <<<"$linked"; then
    fail "libraries not found: $(grep "not found" <<<"$linked")"
fi

# A first start in an empty home, offscreen, every file it opens recorded.
home="$work/home"
mkdir -p "$home/data" "$home/cache" "$home/config" "$home/Documents" "$home/runtime"
chmod 700 "$home/runtime"
trace="$work/opened"
pidfile="$work/pid"
(
    cd "$home"
    exec env -i PATH=/usr/bin:/bin HOME="$home" LANG="${LANG:-C.UTF-8}" ${LC_ALL:+LC_ALL="$LC_ALL"} \
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
        XDG_DOCUMENTS_DIR="$home/Documents" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
        strace -f -qq -e trace=open,openat,openat2 -o "$trace" -- \
        /bin/sh -c 'echo $$ >"$0"; exec "$1"' "$pidfile" "$program"
) >"$work/output.log" 2>&1 &
tracer_pid=$!

running() { kill -0 "$tracer_pid" 2>/dev/null; }
started() { [ -s "$pidfile" ] || ! running; }
launched() { grep -qs "ApplicationMain: start - base map" "$home"/cache/Logs/Quendel/* || ! running; }
wait_for 30 started || fail "the program did not start within 30 s"
program_pid=$(cat "$pidfile" 2>/dev/null || true)
wait_for 120 launched || fail "the program did not finish launching within 120 s"
if ! running; then
    fail "the program ended by itself before it was asked to"
else
    base_map=$(grep -hs "ApplicationMain: start - base map" "$home"/cache/Logs/Quendel/* | tail -1 | sed 's/.*base map //')
    [ "$base_map" = "$stage/$appdata/world_map.gpkg" ] ||
        fail "the installed program reads its base map from '$base_map', not from the staging tree"
    kill -TERM "$program_pid"
    ended() { ! running; }
    wait_for 60 ended || fail "the program was still running 60 s after SIGTERM"
fi
code=0
if running; then
    kill -KILL "$program_pid" 2>/dev/null || true
fi
wait "$tracer_pid" || code=$?
tracer_pid=""
[ "$code" = 0 ] || fail "the program ended with $code on SIGTERM, not 0"

# Every file it opened lies outside the source and the build folder, and its library came from the stage.
if [ -s "$trace" ]; then
    outside=$(grep -F -e "\"$source/" -e "\"$build/" "$trace" | grep -vF "\"$stage/" || true)
    [ -z "$outside" ] || fail "the installed program opened files of the source or build folder:
$outside"
    # The loader names it through the run path, as bin/../lib/...
    # Read to the end rather than with -q: under pipefail, a reader that stops at its first match leaves the
    # writer of a long trace to die of a closed pipe, and the check fails although the library is there.
    grep -F "\"$stage/" "$trace" | grep '/libQuendelKit\.so"' >/dev/null ||
        fail "the program did not load the staged library; its opens of it: $(grep -F 'libQuendelKit' "$trace" | head -5)"
else
    fail "no record of the files the program opened"
fi

if [ "$failures" -gt 0 ]; then
    echo "--- the program's output" >&2
    tail -n 40 "$work/output.log" >&2 || true
    echo "--- its activity log" >&2
    tail -n 40 "$home"/cache/Logs/Quendel/* >&2 2>/dev/null || true
    exit 1
fi
echo "The staged installation is complete and its program starts and ends from it."
