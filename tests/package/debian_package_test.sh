#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from the built binaries, clean for lintian
# (no error), its control fields and files as Debian's tool packages have them; installed with
# dpkg into a scratch root, the installed talvane-call takes a screenshot of a private desktop
# with the plugin beside it and talvane-mcp reports its version; removed, it leaves no file behind.
# usage: debian_package_test.sh BUILD_DIR VERSION [CPACK]
set -uo pipefail
build=${1:?usage: debian_package_test.sh BUILD_DIR VERSION}
version=${2:?usage: debian_package_test.sh BUILD_DIR VERSION [CPACK]}
cpack=${3:-cpack}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY TALVANE_PLUGIN

fail() {
  echo "FAIL: $*"
  exit 1
}

# cpack in a directory of its own, so runs of this test never share a staging tree.
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack could not make the package"; }
debs=("$work"/cpack/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "talvane_${version}_${arch}.deb" ]] || fail "package file named $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == talvane ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), want $version"
[[ $(field Recommends) == "xclip | xsel, xdg-utils" ]] || fail "Recommends: $(field Recommends)"
[[ $(field Suggests) == "xvfb, openbox" ]] || fail "Suggests: $(field Suggests)"
# dpkg-shlibdeps found the libraries the binaries link.
for library in libc6 libstdc++6 libxcb1; do
  [[ ", $(field Depends)," == *", $library "* ]] || fail "Depends lacks $library: $(field Depends)"
done
# A short description and a long one under it.
[[ $(field Description | wc -l) -ge 5 ]] || fail "Description too short: $(field Description)"

# Every dependency is satisfied on this machine, which runs the same binaries.
IFS=',' read -ra dependencies <<<"$(field Depends)"
for dependency in "${dependencies[@]}"; do
  satisfied=0
  IFS='|' read -ra alternatives <<<"$dependency"
  for alternative in "${alternatives[@]}"; do
    read -r name relation wanted <<<"$(tr -d '()' <<<"$alternative")"
    installed=$(dpkg-query -W -f='${Version}' "${name%%:*}" 2>/dev/null) || continue
    [[ -z $installed ]] && continue
    if [[ -z ${relation:-} ]] || dpkg --compare-versions "$installed" "$relation" "$wanted"; then satisfied=1; fi
  done
  [[ $satisfied -eq 1 ]] || fail "dependency '$dependency' is not satisfied here"
done

want_files="./usr/bin/talvane
./usr/bin/talvane-call
./usr/bin/talvane-mcp
./usr/share/bash-completion/completions/talvane-call
./usr/share/doc/talvane/changelog.gz
./usr/share/doc/talvane/copyright
./usr/share/man/man1/talvane-call.1.gz
./usr/share/man/man1/talvane-mcp.1.gz
./usr/share/man/man1/talvane.1.gz
./usr/share/zsh/vendor-completions/_talvane-call"
got_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[[ $got_files == "$want_files" ]] || fail "package files:
$got_files
want:
$want_files"

lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
[[ $lintian_status -eq 0 ]] || fail "lintian exited with status $lintian_status"

# A scratch root with an empty dpkg database: the package's own files are all that is in it,
# and the dependencies, installed on this machine, are not in that database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-depends)
[[ $(id -u) -eq 0 ]] || dpkg_root+=(--force-not-root)
"${dpkg_root[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --install"; }

for page in talvane talvane-call talvane-mcp; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man $page: $warnings"
done

for program in talvane-call talvane-mcp; do
  text=$("$root/usr/bin/$program" --version) || fail "$program --version failed"
  [[ $(head -n 1 <<<"$text") == "$program $version" ]] || fail "$program --version: $text"
  grep -qx 'plugin protocol version 1' <<<"$text" || fail "$program --version: $text"
done

# The installed talvane-call finds the installed plugin beside itself; the screenshot goes to the
# default directory under HOME.
export HOME="$work/home"
mkdir -p "$HOME"
"$root/usr/bin/talvane-call" --xvfb screenshot >"$work/screenshot.log" 2>&1 ||
  { cat "$work/screenshot.log"; fail "talvane-call --xvfb screenshot"; }
cat "$work/screenshot.log"
shots=("$HOME"/.yarvex/application-data/talvane/talvane/*.png)
[[ ${#shots[@]} -eq 1 && -f ${shots[0]} ]] || fail "no screenshot under $HOME/.yarvex/application-data/talvane/talvane"
[[ $(head -c 8 "${shots[0]}" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "${shots[0]} is not a PNG file"
grep -qF "${shots[0]}" "$work/screenshot.log" || fail "talvane-call did not print the file it wrote"

"${dpkg_root[@]}" --purge talvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
left=$(find "$root" -path "$root/var" -prune -o ! -type d -print)
[[ -z $left ]] || fail "files left after removal: $left"
echo "ok: $(basename "$deb") built, lintian-clean, installed, run and removed"
