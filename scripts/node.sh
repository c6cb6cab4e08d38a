# Sourced by scripts/setup, scripts/test and scripts/npm-install: the Node
# that builds the web interface and runs every test and peer is the one
# tools/node/package-lock.json pins, which scripts/setup installs there from
# the npm registry (npm checks it against the lock's hash).
# NORVEL_ROOT must be the checkout's root.

# Links to the pinned node, npm and npx, which setup makes.
NORVEL_NODE_BIN=$NORVEL_ROOT/tools/node/bin

# The pinned version, from tools/node/package.json.
node_pinned_version() {
  sed -n 's/^ *"node-linux-[a-z0-9]*": *"\([0-9.]*\)".*/\1/p' "$NORVEL_ROOT/tools/node/package.json" | head -1
}

# Puts the pinned Node and its npm first on PATH; fails, saying why, where
# setup has not installed them.
node_use_pinned() {
  if [ ! -x "$NORVEL_NODE_BIN/node" ] || [ ! -x "$NORVEL_NODE_BIN/npm" ]; then
    echo "Node $(node_pinned_version) is not installed in tools/node: run scripts/setup" >&2
    return 1
  fi
  case ":$PATH:" in
    *":$NORVEL_NODE_BIN:"*) ;;
    *) PATH="$NORVEL_NODE_BIN:$PATH" ;;
  esac
  export PATH
}

# npm ci in the current folder. The Node from the registry trusts only the
# roots built into it; npm reaches the registry through whatever the
# machine's own store trusts (a company proxy's root, say), as Debian's Node
# does.
npm_ci() {
  local roots=${NODE_EXTRA_CA_CERTS:-}
  if [ -z "$roots" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then roots=/etc/ssl/certs/ca-certificates.crt; fi
  NODE_EXTRA_CA_CERTS=$roots npm ci --no-audit --no-fund --prefer-offline
}

# What a folder's node_modules was installed from: its lock and the Node.
node_install_key() {
  echo "$(sha256sum <"$1/package-lock.json" | cut -d' ' -f1) $(node --version)"
}

# npm ci in each folder whose lock (or Node) differs from what its
# node_modules was installed from, and only there. Output goes to
# standard output; the first failure ends it.
npm_install() {
  local dir key stamp
  for dir in "$@"; do
    [ -f "$dir/package-lock.json" ] || continue
    key=$(node_install_key "$dir")
    stamp=$dir/node_modules/.norvel-installed
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
      echo "$dir: up to date"
      continue
    fi
    (cd "$dir" && npm_ci) || {
      echo "npm ci failed in $dir" >&2
      return 1
    }
    echo "$key" >"$stamp"
  done
}
