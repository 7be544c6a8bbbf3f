# Sourced by the benchmarks that run the toolbar under Wine in a network namespace of their
# own (only a loopback device there, so nothing it binds or broadcasts leaves it), with a Wine
# prefix whose server starts inside it (the server makes Wine's sockets). The caller sets
# `wine`, `wineserver` and `say`; it may define `extra_cleanup`, run first on exit.
#
#   . bench/wine_namespace.sh
#   wine_namespace_start NAME     # sets tmp, ns, prefix, DISPLAY, WINEPREFIX
#
# toolbar_pid, when the caller sets it, is waited for once the Wine server is gone.

tmp='' ns='' prefix='' xvfb_pid='' xcompmgr_pid='' toolbar_pid=''

wine_namespace_cleanup() {
  set +e
  declare -F extra_cleanup >/dev/null && extra_cleanup
  [ -n "$prefix" ] && [ -d "$prefix" ] && WINEPREFIX=$prefix $wineserver -k 2>/dev/null
  [ -n "$toolbar_pid" ] && wait "$toolbar_pid" 2>/dev/null
  [ -n "$xcompmgr_pid" ] && kill "$xcompmgr_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
  [ -n "$tmp" ] && rm -rf "$tmp"
}

wine_namespace_start() {
  tmp=$(mktemp -d "/tmp/zorulua-$1.XXXXXX")
  ns=z$1$$
  prefix=$tmp/wineprefix
  trap wine_namespace_cleanup EXIT
  trap 'exit 130' INT TERM
  if [ -z "${DISPLAY:-}" ]; then
    read -r DISPLAY xvfb_pid xcompmgr_pid < <(bash scripts/xvfb.sh --pids)
  fi
  export DISPLAY WINEPREFIX=$prefix WINEDEBUG=-all
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  say "making a Wine prefix"
  ip netns exec "$ns" bash scripts/wine-prefix.sh "$prefix"
}
