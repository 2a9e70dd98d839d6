#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2") version=$3
work=$(realpath "$(mktemp -d /tmp/capvox-install-XXXXXX)")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }
is_png() { [ "$(head -c 8 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

step "install into DESTDIR, then move the tree"
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/capvox >/dev/null
mkdir "$work/moved"
mv "$work/stage/opt/capvox" "$work/moved/capvox"
rm -rf "$work/stage"
tree=$work/moved/capvox
libdir=$(cd "$tree" && dirname "$(find . -name 'libcapvox_host.so' | head -1)")
libdir=$tree/${libdir#./}
(cd "$tree" && find . \( -type f -o -type l \) | sort)

for f in bin/capvox-capture share/man/man1/capvox-capture.1.gz bin/capvox-serve share/man/man1/capvox-serve.1.gz \
         include/capvox/host.h include/capvox/abi.h \
         include/capvox/platform/devices.h include/capvox/platform/dialogs.h include/capvox/platform/clock.h; do
  [ -e "$tree/$f" ] || fail "$f not installed"
done
for f in libcapvox.so libcapvox_host.so libcapvox_platform.so Frameworks/ApplicationServices.framework/ApplicationServices \
         cmake/Capvox/CapvoxConfig.cmake cmake/Capvox/CapvoxConfigVersion.cmake pkgconfig/capvox-host.pc \
         pkgconfig/capvox-platform.pc; do
  [ -e "$libdir/$f" ] || fail "${libdir#"$tree"/}/$f not installed"
done
# The desktop program, where the build has it (GTK 4 found).
if [ -e "$build/bin/capvox-view" ]; then
  for f in bin/capvox-view share/man/man1/capvox-view.1.gz include/capvox/desktop.h \
           share/applications/capvox-view.desktop share/icons/hicolor/scalable/apps/capvox-view.svg; do
    [ -e "$tree/$f" ] || fail "$f not installed"
  done
  [ -e "$libdir/libcapvox_desktop.so" ] || fail "libcapvox_desktop.so not installed"
  grep -qx 'Exec=capvox-view' "$tree/share/applications/capvox-view.desktop" || fail "the menu entry runs no capvox-view"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$tree/share/applications/capvox-view.desktop" || fail "the menu entry is not valid"
  fi
  # Without a display it says so in one line; its listing needs none.
  out=$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY "$tree/bin/capvox-view" 2>&1) && fail "capvox-view ran without a display"
  [ "$out" = "capvox-view: no display: DISPLAY and WAYLAND_DISPLAY are unset" ] || fail "capvox-view without a display said: $out"
  (cd "$work" && "$tree/bin/capvox-view" -l >/dev/null) || fail "the installed capvox-view cannot list devices"
fi
for m in capvox-capture capvox-serve; do
  gzip -t "$tree/share/man/man1/$m.1.gz" || fail "the manual of $m is not a good gzip file"
done

step "the tree remembers neither the build folder nor its install prefix"
while IFS= read -r -d '' f; do
  if head -c 4 "$f" | grep -q $'\x7fELF'; then
    while read -r path; do
      case "$path" in
        '$ORIGIN'|'$ORIGIN/'*) ;;
        *) fail "${f#"$tree"/} has run path $path" ;;
      esac
    done < <(readelf -d "$f" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n')
  elif grep -q -e "$build" -e "$src" -e /opt/capvox "$f"; then
    fail "${f#"$tree"/} names the build, source or install folder"
  fi
done < <(find "$tree" -type f -print0)

step "only public headers, each complete on its own and C++17"
# The testing API is a component of its own, installed only when asked for.
# The desktop library's header comes with the library, where GTK 4 was found.
desktop=(); [ -e "$build/bin/capvox-view" ] || desktop=(! -name desktop.h)
public=$( (cd "$src/runtime/include" && find . -name '*.h' ! -name host_testing.h "${desktop[@]}"; cd "$src/abi" && find . -name '*.h';
           cd "$src/platform/include" && find . -name '*.h' ! -name testing.h | sed 's|^\./|./capvox/|') |
         sed 's|^\./||' | sort)
installed=$(cd "$tree/include" && find . -name '*.h' | sed 's|^\./||' | sort)
[ "$public" = "$installed" ] || fail "installed headers differ from the public ones: $(diff <(echo "$public") <(echo "$installed") | tr '\n' ' ')"
for h in $installed; do
  name=${h#capvox/}
  case "$name" in platform/*) ;; *) name=capvox/$name ;; esac
  echo "#include <$name>" | c++ -std=c++17 -fsyntax-only -Wall -Werror -I"$tree/include" -I"$tree/include/capvox" -x c++ - \
    || fail "<$name> does not compile on its own against the installed headers"
done

step "the installed libraries export their headers' API and nothing more"
# Beyond the installed headers: the testing libraries' seams and the routines marked
# for white-box tests, declared in the sources' private headers.
platform_lib=$(find "$tree" -name 'libcapvox_platform.so.*.*' | head -1)
host_lib=$(find "$tree" -name 'libcapvox_host.so.*.*' | head -1)
"$src/scripts/check-exports.sh" "$platform_lib" "$tree"/include/capvox/platform/*.h "$src/platform/src/testing/seam.h" \
  "$src/platform/src/qd_exports.h" $(grep -rl CAPVOX_WHITEBOX "$src/platform/src") || fail "libcapvox_platform exports more"
"$src/scripts/check-exports.sh" "$host_lib" "$tree/include/capvox/host.h" "$src/runtime/src/seam.h" \
  "$src/runtime/src/internal.h" || fail "libcapvox_host exports more"
if [ -e "$build/bin/capvox-view" ]; then
  desktop_lib=$(find "$tree" -name 'libcapvox_desktop.so.*.*' | head -1)
  "$src/scripts/check-exports.sh" "$desktop_lib" "$tree/include/capvox/desktop.h" "$tree/include/capvox/host.h" ||
    fail "libcapvox_desktop exports more"
fi

step "the testing APIs apart: their headers and libraries only in their component"
# The product libraries export none of them; the testing component holds the headers
# and the libraries that define them, beside the product libraries they steer.
grep -q 'platform::testing::' <<<"$(nm -D --defined-only -C "$platform_lib")" && fail "the platform exports the testing API"
grep -q 'host::testing::' <<<"$(nm -D --defined-only -C "$host_lib")" && fail "the runtime exports the testing API"
find "$tree" -name 'libcapvox_*_testing*' | grep -q . && fail "the default install holds a testing library"
DESTDIR=$work/dev cmake --install "$build" --prefix /opt/capvox --component testing >/dev/null
held=$(cd "$work/dev/opt/capvox" && find . -type f |
       sed 's|^\./||; s|^lib/\(.*/\)\?libcapvox_\([a-z]*\)_testing\.so\..*|\2 testing library|' | sort | tr '\n' ' ')
[ "$held" = "host testing library include/capvox/host_testing.h include/capvox/platform/testing.h platform testing library " ] \
  || fail "the testing component holds more or less than the testing headers and their libraries: $held"
defined=$(nm -D --defined-only -C "$(find "$work/dev" -name 'libcapvox_platform_testing.so.*.*')")
grep -q 'platform::testing::reset()' <<<"$defined" || fail "the testing library does not define the testing API"
defined=$(nm -D --defined-only -C "$(find "$work/dev" -name 'libcapvox_host_testing.so.*.*')")
grep -q 'host::testing::live_total' <<<"$defined" || fail "the runtime's testing library does not define its API"

step "the installed capture tool"
mkdir "$work/run"
[ "$("$tree/bin/capvox-capture" --version)" = "capvox-capture $version" ] || fail "--version is not 'capvox-capture $version'"
(cd "$work/run" && "$tree/bin/capvox-capture" --frames 3 --size 160x120 --snapshot tool.png) || fail "the installed tool failed"
is_png "$work/run/tool.png" || fail "the installed tool wrote no PNG"
(cd "$work/run" && "$tree/bin/capvox-serve" --port 0 --seconds 1 >serve.out) || fail "the installed capvox-serve failed"
grep -q "^serving http://127.0.0.1:" "$work/run/serve.out" || fail "the installed capvox-serve did not serve"

step "examples/ with find_package"
cmake -S "$src/examples" -B "$work/ex-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tree" -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -qx "Capvox_DIR:PATH=$libdir/cmake/Capvox" "$work/ex-cmake/CMakeCache.txt" || fail "find_package did not find the moved tree"
cmake --build "$work/ex-cmake" >/dev/null
(cd "$work/run" && "$work/ex-cmake/capvox-preview" cmake.png) | tee "$work/ex-cmake.out" || fail "the example built with find_package failed"
is_png "$work/run/cmake.png" || fail "the example built with find_package wrote no PNG"
grep -q '^video devices: [1-9]' "$work/ex-cmake.out" || fail "the example listed no video device"
grep -qx 'frames: 30' "$work/ex-cmake.out" || fail "the example did not preview 30 frames"
# The synthetic camera's 4:3 picture at 16:9 keeps its aspect: 240x180 between black
# bars 40 pixels wide, or fills the size cropped.
left_bar() {  # left_bar PNG: the mean grey of its first 40 columns, 0 to 255
  ffmpeg -nostdin -v error -i "$1" -vf crop=40:180:0:0 -f rawvideo -pix_fmt gray - | od -An -v -tu1 |
    awk '{ for (i = 1; i <= NF; i++) { s += $i; n++ } } END { print n ? int(s / n) : -1 }'
}
(cd "$work/run" && "$work/ex-cmake/capvox-preview" bars.png 320x180 >/dev/null) || fail "the example at 320x180 failed"
(cd "$work/run" && "$work/ex-cmake/capvox-preview" crop.png 320x180 crop >/dev/null) || fail "the example cropping failed"
[ "$(left_bar "$work/run/bars.png")" = 0 ] || fail "the example at 320x180 shows no black bar at the left"
[ "$(left_bar "$work/run/crop.png")" -gt 20 ] || fail "the example cropping shows a black bar at the left"

step "examples/ with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion capvox-host)" = "$version" ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046
c++ -std=c++20 "$src/examples/preview.cpp" -o "$work/preview-pc" $(pkg-config --cflags --libs capvox-host gdlib) \
  -Wl,-rpath,"$(pkg-config --variable=libdir capvox-host)"
(cd "$work/run" && "$work/preview-pc" pc.png >/dev/null) || fail "the example built with pkg-config failed"
is_png "$work/run/pc.png" || fail "the example built with pkg-config wrote no PNG"

step "a version the tree is not"
mkdir "$work/v99"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v99 NONE)\nfind_package(Capvox 99 REQUIRED)\n' >"$work/v99/CMakeLists.txt"
if cmake -S "$work/v99" -B "$work/v99/build" -DCMAKE_PREFIX_PATH="$tree" >"$work/v99.out" 2>&1; then
  fail "find_package(Capvox 99) succeeded"
fi
tr -s ' \n' '  ' <"$work/v99.out" | grep -q 'compatible with requested version "99"' \
  || fail "find_package(Capvox 99) did not give CMake's version message: $(cat "$work/v99.out")"

step "a tree missing the QuickDraw library or the plug-in"
# Each run must fail with status 1 (not a crash) and name the missing file and folder.
missing() {  # missing FILE-IN-LIBDIR EXPECTED-MESSAGE
  mv "$libdir/$1" "$work/aside"
  local status=0
  (cd "$work/run" && "$tree/bin/capvox-capture" --frames 1 2>"$work/err") || status=$?
  [ "$status" = 1 ] || fail "the tool without $1 exited with $status"
  grep -qF "$2" "$work/err" || fail "the tool without $1 said: $(cat "$work/err")"
  status=0
  (cd "$work/run" && "$work/ex-cmake/capvox-preview" none.png >/dev/null 2>"$work/err") || status=$?
  [ "$status" = 1 ] || fail "the example without $1 exited with $status"
  grep -qF "$2" "$work/err" || fail "the example without $1 said: $(cat "$work/err")"
  mv "$work/aside" "$libdir/$1"
}
missing Frameworks "cannot find the QuickDraw library $libdir/Frameworks/ApplicationServices.framework/ApplicationServices (looked for ApplicationServices.framework/ApplicationServices in the frameworks folder $libdir/Frameworks)"
missing libcapvox.so "cannot find the plug-in $libdir/libcapvox.so (looked for libcapvox.so in $libdir)"

step "the Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.out" 2>&1 \
  || { cat "$work/cpack.out"; fail "cpack failed"; }
deb=$(find "$work/deb" -maxdepth 1 -name "capvox_${version}_*.deb")
[ -n "$deb" ] || fail "no capvox_${version}_*.deb made"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.list"
cat "$work/deb.list"
grep -v '^\./usr/' "$work/deb.list" | grep -qvx '\./' && fail "files outside /usr: $(grep -v '^\./usr/' "$work/deb.list" | tr '\n' ' ')"
for f in usr/bin/capvox-capture usr/lib/libcapvox.so usr/lib/libcapvox_host.so.0 usr/lib/libcapvox_platform.so.0 \
         usr/lib/Frameworks/ApplicationServices.framework/ApplicationServices usr/include/capvox/host.h \
         usr/include/capvox/platform/devices.h usr/lib/cmake/Capvox/CapvoxConfig.cmake usr/lib/pkgconfig/capvox-host.pc \
         usr/share/man/man1/capvox-capture.1.gz usr/bin/capvox-serve usr/share/man/man1/capvox-serve.1.gz \
         usr/share/doc/capvox/copyright usr/share/doc/capvox/changelog.gz; do
  grep -qx "\./$f" "$work/deb.list" || fail "the package lacks /$f"
done
grep -q -e 'testing\.h$' -e '_testing\.so' "$work/deb.list" && fail "the package holds a testing API"
[ "$(dpkg-deb -f "$deb" Package)" = capvox ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the libraries: each library they link is there, with a version.
for p in libc6 libstdc++6 libgd3 libffi8 libturbojpeg0; do
  [[ ", $depends" == *", $p ("* ]] || fail "Depends lacks $p: $depends"
done
# The package's tree runs where it is unpacked, as it would under /usr.
dpkg-deb -x "$deb" "$work/unpacked"
(cd "$work/run" && "$work/unpacked/usr/bin/capvox-capture" --frames 2 --size 64x48 --snapshot deb.png >/dev/null) \
  || fail "the packaged tool failed"
is_png "$work/run/deb.png" || fail "the packaged tool wrote no PNG"

if [ -e "$build/bin/capvox-view" ]; then
  for f in usr/bin/capvox-view usr/share/man/man1/capvox-view.1.gz usr/share/applications/capvox-view.desktop \
           usr/share/icons/hicolor/scalable/apps/capvox-view.svg usr/lib/libcapvox_desktop.so.0; do
    grep -qx "\./$f" "$work/deb.list" || fail "the package lacks /$f"
  done
  [[ ", $depends" == *", libgtk-4-1 ("* ]] || fail "Depends lacks libgtk-4-1: $depends"
fi

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "install: all checks passed"
