#!/usr/bin/env bash
# The container's entry: one headless desktop (Xvfb with openbox, started and stopped by talvane-mcp --xvfb) served
# over Streamable HTTP with the bearer token from a mounted secret.
# Settings, from the environment:
#   TALVANE_TOKEN_FILE   the mounted secret holding the token (default /run/secrets/talvane/token)
#   TALVANE_LISTEN       ADDR:PORT to serve at (default 0.0.0.0:8808)
#   TALVANE_SCREEN       the desktop's size (default 1920x1080)
#   TALVANE_MAX_EDGE     the longest edge of the screenshots a model gets (default 1280; 0: full size)
#   TALVANE_MCP          the talvane-mcp to run (default: the one on PATH)
#   TALVANE_ARGS         more options for talvane-mcp (for example --read-only)
set -euo pipefail

token_file=${TALVANE_TOKEN_FILE:-/run/secrets/talvane/token}
listen=${TALVANE_LISTEN:-0.0.0.0:8808}
screen=${TALVANE_SCREEN:-1920x1080}
max_edge=${TALVANE_MAX_EDGE:-1280}
mcp=${TALVANE_MCP:-talvane-mcp}

[[ -r $token_file ]] || { echo "entrypoint: no readable token at $token_file (mount the secret there)" >&2; exit 1; }
# A secret volume is readable by the pod's group; talvane-mcp takes a token only from a file no one
# else may read, so it gets a private copy in the runtime directory, a tmpfs of this container.
runtime=${XDG_RUNTIME_DIR:-/tmp/talvane-runtime-$(id -u)}
mkdir -p "$runtime"
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
install -m 600 "$token_file" "$runtime/token"

args=(--xvfb --xvfb-size "$screen" --http "$listen" --token-file "$runtime/token"
      --output-dir "${TALVANE_OUTPUT_DIR:-$runtime/shots}")
[[ $max_edge != 0 ]] && args+=(--max-edge "$max_edge")
# Beyond loopback only by intent: in a pod the Service is the way in, and TLS ends in front of it.
host=${listen%:*}
[[ $host == 127.* || $host == localhost || $host == "[::1]" ]] || args+=(--allow-remote)
# shellcheck disable=SC2206 # TALVANE_ARGS is a list of words by design
[[ -n ${TALVANE_ARGS:-} ]] && args+=(${TALVANE_ARGS})

# talvane-mcp is the container's main process: it stops the desktop and everything on it when it
# ends, and ends on SIGTERM as Kubernetes sends it.
exec "$mcp" "${args[@]}"
