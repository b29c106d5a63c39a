#!/usr/bin/env bash
# Sets up the machine, builds the program into build/ and runs it.
#
# By default the program is built for, and run against, a local stand-in hub
# on 127.0.0.1 (corvandel-local-hub): the network's hub is an outside service
# that this machine may not reach. The local hub signs with a key of its own,
# made once under the cache folder (as is the key that signs its answers to
# the update check), and lists the tiny test model, the tiny model of another
# family, plus every GGUF file named with --model, which its model hub serves
# for download.
#
#   scripts/run.sh [--model FILE.gguf]... [-- program arguments]
#
# Environment:
#   CVN_HUB_URL, CVN_HUB_KEY_HEX  build for this hub instead and start no local
#                                 hub (both, or neither)
#   CVN_LOCAL_HUB_PORT            the local hub's port (default 47180); its
#                                 model hub listens on the next port
#   CVN_PREBUILT_LIBRARIES        a build folder of this tree, of the same build
#                                 type, whose libraries the program links instead
#                                 of compiling them again (cmake/prebuilt.cmake)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The program runs from the plain build unless CVN_SANITIZE=1 asks otherwise,
# and from build/ either way (set before common.sh, which picks the build).
export CVN_SANITIZE="${CVN_SANITIZE:-0}"
export CVN_BUILD_DIR="${CVN_BUILD_DIR:-$(dirname "$here")/build}"
source "$here/common.sh"

models=()
while (($#)); do
  case "$1" in
    --model)
      [[ $# -ge 2 ]] || die "--model needs a file"
      [[ -f "$2" ]] || die "no such model file: $2"
      models+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
      shift 2
      ;;
    --) shift; break ;;
    *) break ;;
  esac
done

"$here/setup.sh"
# The program and what it runs with: the engine beside it, the tiny model.
targets=(corvandel engine)

if [[ -n "${CVN_HUB_URL:-}" || -n "${CVN_HUB_KEY_HEX:-}" ]]; then
  [[ -n "${CVN_HUB_URL:-}" && -n "${CVN_HUB_KEY_HEX:-}" ]] || die "set both CVN_HUB_URL and CVN_HUB_KEY_HEX, or neither"
  configure_build -DCVN_HUB_URL="$CVN_HUB_URL" -DCVN_HUB_KEY_HEX="$CVN_HUB_KEY_HEX"
  cmake --build "$build_dir" -j "$(jobs)" --target "${targets[@]}"
  exec "$build_dir/bin/corvandel" "$@"
fi

port="${CVN_LOCAL_HUB_PORT:-47180}"
hub_url="http://127.0.0.1:$port"
hub_key_file="$cache_root/local-hub/hub.key"
# The key that signs the local hub's update answers: the program is built
# with its public half, so its updater checks against the local hub.
update_key_file="$cache_root/local-hub/update.key"

# The hub's keys are needed to build the program, so the hub comes first. A
# folder the run command configured before already has it (tests on).
if ! grep -qs '^CVN_BUILD_TESTS:BOOL=ON$' "$build_dir/CMakeCache.txt" || [[ ! -f "$build_dir/build.ninja" ]]; then
  configure_build -DCVN_BUILD_TESTS=ON
fi
cmake --build "$build_dir" -j "$(jobs)" --target corvandel-local-hub engine
hub="$build_dir/bin/corvandel-local-hub"
hub_key_hex="$("$hub" --key "$hub_key_file" --print-key-hex)"
update_key_base64="$("$hub" --key "$hub_key_file" --update-key "$update_key_file" --print-update-key)"
configure_build -DCVN_BUILD_TESTS=ON -DCVN_HUB_URL="$hub_url" -DCVN_HUB_KEY_HEX="$hub_key_hex" \
  -DCVN_UPDATE_PUBKEY="$update_key_base64"
cmake --build "$build_dir" -j "$(jobs)" --target "${targets[@]}"

hub_args=(--key "$hub_key_file" --update-key "$update_key_file" --port "$port" --model "$build_dir/testdata/tiny.gguf"
  --model "$build_dir/testdata/tiny-other.gguf")
for m in "${models[@]}"; do hub_args+=(--model "$m"); done
mkdir -p "$build_dir/logs"
"$hub" "${hub_args[@]}" >"$build_dir/logs/local-hub.log" 2>&1 &
hub_pid=$!
trap 'kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null || true' EXIT

# Hashing large model files takes a while before the hub listens.
for _ in $(seq 1 600); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$hub_pid" 2>/dev/null || { cat "$build_dir/logs/local-hub.log" >&2; die "the local hub did not start"; }
  sleep 0.5
done
log "local hub: $hub_url (model hub on port $((port + 1)); log: $build_dir/logs/local-hub.log)"

status=0
# The program's model hub (downloads, search, file listing) is the local
# hub's; the program takes this override only for a loopback address.
CVN_MODEL_HUB_URL="http://127.0.0.1:$((port + 1))" "$build_dir/bin/corvandel" "$@" || status=$?
exit "$status"
