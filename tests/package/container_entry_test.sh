#!/usr/bin/env bash
# The container's entry script run directly on this machine, as the container would run it: it makes a private copy
# of a group-readable secret, starts the desktop (Xvfb with openbox) and serves HTTP that answers only to the token;
# SIGTERM stops the server and the desktop with it.
# usage: container_entry_test.sh ENTRYPOINT TALVANE_MCP
set -uo pipefail
entry=${1:?usage: container_entry_test.sh ENTRYPOINT TALVANE_MCP}
mcp=${2:?usage: container_entry_test.sh ENTRYPOINT TALVANE_MCP}
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
token=container-test-token-0123456789
mkdir -p "$work/secret"
printf '%s\n' "$token" >"$work/secret/token"
chmod 644 "$work/secret/token"  # as a secret volume mounts it for the pod's group

env -u DISPLAY -u WAYLAND_DISPLAY TALVANE_MCP="$mcp" TALVANE_TOKEN_FILE="$work/secret/token" \
    TALVANE_LISTEN=127.0.0.1:0 TALVANE_SCREEN=1024x768 XDG_RUNTIME_DIR="$work/run" HOME="$work" \
    "$entry" </dev/null >"$work/log" 2>&1 &
server=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's|^talvane-mcp: serving MCP at http://127\.0\.0\.1:\([0-9]*\)/mcp$|\1|p' "$work/log")
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || { echo "FAIL: the entry script did not serve:"; cat "$work/log"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# One request over a fresh connection; prints the whole response.
post() {
  local method=$1 name=$2 body=$3 auth=${4:-} extra=""
  [[ -n $name ]] && extra+="Mcp-Name: $name"$'\r\n'
  [[ -n $auth ]] && extra+="Authorization: Bearer $auth"$'\r\n'
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: %s\r\n%sContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$port" "$method" "$extra" "${#body}" "$body" >&3
  timeout 60 cat <&3
  exec 3<&-
}
meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'
discover="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"server/discover\",\"params\":{$meta}}"

post server/discover "" "$discover" | head -1 | grep -q ' 401 ' || fail "a request without the token was not refused with 401"
post server/discover "" "$discover" wrong-token-0123456789 | head -1 | grep -q ' 401 ' || fail "a wrong token was not refused"
post server/discover "" "$discover" "$token" | grep -q '"supportedVersions":\["2026-07-28"' || fail "server/discover with the token"
info=$(post tools/call screen_info "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"screen_info\",$meta}}" "$token")
grep -q '"isError":false' <<<"$info" || fail "screen_info failed: $info"

# The desktop, seen from outside: an Xvfb of the asked size and openbox, both below the server.
descendants() {
  local pids=("$1") i=0 child
  while ((i < ${#pids[@]})); do
    for child in $(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
    ((i += 1))
  done
  echo "${pids[@]:1}"
}
below=$(descendants "$server")
xvfb='' openbox=''
for pid in $below; do
  cmd=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)
  [[ $cmd == Xvfb* || $cmd == */Xvfb* ]] && xvfb=$cmd
  [[ $cmd == openbox* || $cmd == */openbox* ]] && openbox=$pid
done
[[ $xvfb == *"1024x768"* ]] || fail "no Xvfb of 1024x768 below the server: $xvfb"
command -v openbox >/dev/null && [[ -z $openbox ]] && fail "openbox is installed but does not run on the desktop"
[[ -n $(find "$work/run" -maxdepth 1 -name token -perm 600) ]] || fail "the token's private copy is not 0600"

kill -TERM "$server"
for _ in $(seq 200); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server" 2>/dev/null && fail "the server did not end on SIGTERM"
server=
for pid in $below; do
  [[ -e /proc/$pid && $(awk '{print $3}' /proc/"$pid"/stat 2>/dev/null) != Z ]] &&
    fail "process $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)) outlived the server"
done
[[ $failed == 0 ]] && echo "ok: the entry script serves the desktop over HTTP with the token, and stops it all"
[[ $failed == 0 ]] || cat "$work/log"
exit $failed
