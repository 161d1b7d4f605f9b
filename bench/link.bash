# Sourced by the benchmark scripts: a player's link between two network namespaces, built
# from vde2: each namespace has a tap interface plugged into its own vde hub, and a
# wirefilter joins the two hubs, adding half the round trip in each direction and holding
# the bandwidth (the bottleneck queue holds twice the bandwidth-delay product, so that TCP
# sees losses rather than an ever longer queue).
#
#   start_link WORK      namespaces $link_server (10.201.0.1) and $link_client (10.201.0.2)
#   start_loopback WORK  one namespace for both: $link_server = $link_client, with
#                        10.201.0.1 on its loopback, so the same builds serve both conditions
#   stop_link            ends the processes and deletes the namespaces.
#   LINK_RTT_MS=30 LINK_MBIT=100
#
# The interface whose counters are the bytes on the wire is $link_if in $link_client.

link_server_addr=10.201.0.1
link_pids=()
link_namespaces=()

start_link() {
  local work=$1 rtt=${LINK_RTT_MS:-30} mbit=${LINK_MBIT:-100}
  local bytes_per_second=$((mbit * 1000000 / 8))
  for tool in vde_switch wirefilter vde_plug2tap; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps installs vde2)" >&2; return 1; }
  done
  link_server=zvbench-srv-$$ link_client=zvbench-cli-$$ link_if=zvlink0
  mkdir -p "$work/vde"
  ip netns add "$link_server" && link_namespaces+=("$link_server")
  ip netns add "$link_client" && link_namespaces+=("$link_client")
  local side
  for side in srv cli; do
    # Both daemonize: in the foreground they would end at the end of their console input.
    vde_switch --hub --sock "$work/vde/$side" --daemon --pidfile "$work/vde/$side.pid" </dev/null || return 1
    for _ in $(seq 1 100); do [ -s "$work/vde/$side.pid" ] && break; sleep 0.05; done
    link_pids+=("$(cat "$work/vde/$side.pid")")
  done
  wirefilter -v "$work/vde/srv:$work/vde/cli" -d $((rtt / 2)) -b "$bytes_per_second" \
    -c $((2 * bytes_per_second * rtt / 1000)) --daemon --pidfile "$work/vde/wirefilter.pid" </dev/null || return 1
  for _ in $(seq 1 100); do [ -s "$work/vde/wirefilter.pid" ] && break; sleep 0.05; done
  link_pids+=("$(cat "$work/vde/wirefilter.pid")")
  ip netns exec "$link_server" vde_plug2tap --sock "$work/vde/srv" "$link_if" >"$work/vde/tap-srv.log" 2>&1 &
  link_pids+=($!)
  ip netns exec "$link_client" vde_plug2tap --sock "$work/vde/cli" "$link_if" >"$work/vde/tap-cli.log" 2>&1 &
  link_pids+=($!)
  for _ in $(seq 1 100); do
    ip -n "$link_server" link show "$link_if" >/dev/null 2>&1 && ip -n "$link_client" link show "$link_if" >/dev/null 2>&1 && break
    sleep 0.05
  done
  local ns addr
  for ns in "$link_server" "$link_client"; do
    [ "$ns" = "$link_server" ] && addr=$link_server_addr || addr=10.201.0.2
    ip -n "$ns" link set lo up &&
      ip -n "$ns" addr add "$addr/24" dev "$link_if" &&
      ip -n "$ns" link set "$link_if" up || return 1
  done
  # The first packets wait for neighbour discovery; nothing timed should.
  for _ in $(seq 1 50); do
    ip netns exec "$link_client" bash -c "exec 3<>/dev/tcp/$link_server_addr/9" 2>/dev/null || true
    ip -n "$link_client" neigh show "$link_server_addr" | grep -q REACHABLE && return 0
    sleep 0.1
  done
  echo "the link does not come up (see $work/vde)" >&2
  return 1
}

start_loopback() {
  link_server=zvbench-lo-$$ link_client=zvbench-lo-$$ link_if=lo
  ip netns add "$link_server" && link_namespaces+=("$link_server")
  ip -n "$link_server" link set lo up && ip -n "$link_server" addr add "$link_server_addr/32" dev lo || return 1
  # The updater goes online only where some interface besides the loopback is up; this one
  # carries nothing (198.51.100.0/24 is reserved for documentation).
  ip -n "$link_server" link add zvbench0 type veth peer name zvbench1 &&
    ip -n "$link_server" addr add 198.51.100.1/24 dev zvbench0 &&
    ip -n "$link_server" link set zvbench0 up && ip -n "$link_server" link set zvbench1 up
}

stop_link() {
  local pid ns i
  # The plugs go first: they end when their hub does, and are children of this shell.
  for ((i = ${#link_pids[@]} - 1; i >= 0; i--)); do
    pid=${link_pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${link_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  link_pids=() link_namespaces=()
}
