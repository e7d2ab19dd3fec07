# A small cluster on this machine, for the recipes that run lumivane on several hosts.
# Sourced by the cluster tests and the throughput benchmark; needs root.
#
# Hosts lvc1..lvcN are network namespaces, each with its own host name (a UTS namespace),
# loopback, processors and an address on a bridge of its own to this machine. They share
# the file system, as cluster nodes share a network file system. Every name (namespaces,
# links) carries a tag drawn at random for the run, and the subnet, a /24 in
# 10.231.0.0/16, is one that nothing on this machine uses, so that several clusters can
# run at once; each removes only what it made. cluster_start arranges for cluster_stop to
# run on exit, failure or signal: it kills every process in its namespaces and every
# process registered with cluster_track, and deletes its namespaces, its bridge and its
# directory.
#
#   cluster_require TOOL...   skips (exit 77, with the reason) without root or a tool;
#                             with LUMIVANE_CLUSTER=1 every skip fails instead (exit 1)
#   cluster_start N [P]       makes N hosts of P processors each, and $cluster (a scratch
#                             directory). The hosts' processors are disjoint while this
#                             machine has enough of them (P defaults to a share of them);
#                             CLUSTER_CPUS (a list such as 0-11) limits the ones used.
#                             Skips when this machine cannot make namespaces.
#   cluster_delay MS          MS ms of delay each way between every host and the bridge
#   cluster_sshd              an OpenSSH server on every host; ssh -F "$cluster/ssh_config" lvcN
#   cluster_sshd_host I       starts lvcI's OpenSSH server again
#   cluster_slurm [CPUS]      munged, slurmctld on lvc1, slurmd on every host; exports SLURM_CONF
#                             (cluster_requeue=1 before it: Slurm requeues a dead node's tasks)
#   cluster_kill_host I       kills everything running on lvcI: it is gone, as a crashed host
#   on_host I COMMAND...      runs a command on lvcI (its namespaces and processors)
#   wait_for SECONDS TEXT COMMAND...   runs COMMAND every 0.1 s until it succeeds, each
#                             attempt within what is left of SECONDS

cluster_hosts=0
cluster=
cluster_tag=
cluster_net=
cluster_tracked=
cluster_made=
cluster_namespaces=
cluster_delays=

cluster_fail() {
  echo "cluster: $*" >&2
  exit 1
}

# Where the cluster tests were asked for (LUMIVANE_CLUSTER=1, as in CI), what would skip
# them fails instead, with the same reason: a CI job that lost its root or its namespaces
# must not pass having run none of them. The reason goes to standard output, which the
# test command keeps with the test's result, and to standard error.
cluster_skip() {
  if [ "${LUMIVANE_CLUSTER:-}" = 1 ]; then
    echo "FAILED: LUMIVANE_CLUSTER=1 asks for the cluster tests, and $*"
    echo "cluster: LUMIVANE_CLUSTER=1 asks for the cluster tests, and $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  echo "skipped: $*" >&2
  exit 77
}

# Root and the tools, or the reason for skipping (failing with LUMIVANE_CLUSTER=1).
cluster_require() {
  [ "$(id -u)" -eq 0 ] || cluster_skip "the cluster needs root for network namespaces"
  for tool in ip unshare mount hostname taskset timeout flock "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      cluster_skip "$tool is missing (sh scripts/setup.sh cluster installs it)"
  done
}

cluster_now() {
  date +%s.%N
}

# Seconds left until the time $1 (from cluster_now), as a number for timeout(1); nothing
# once it is past.
cluster_left() {
  awk -v until="$1" -v now="$(cluster_now)" 'BEGIN { if (until > now) printf "%.1f", until - now + 0.05 }'
}

wait_for() {
  wait_what=$2
  wait_until=$(awk -v now="$(cluster_now)" -v s="$1" 'BEGIN { printf "%.2f", now + s }')
  wait_seconds=$1
  shift 2
  while :; do
    wait_left=$(cluster_left "$wait_until")
    [ -n "$wait_left" ] || cluster_fail "gave up after $wait_seconds s waiting for $wait_what"
    # A command runs under timeout; a function of ours bounds its own commands.
    case $(command -v "$1") in
      */*) timeout -k 1 "$wait_left" "$@" >/dev/null 2>&1 && return 0 ;;
      *) "$@" >/dev/null 2>&1 && return 0 ;;
    esac
    sleep 0.1
  done
}

cluster_track() {
  cluster_tracked="$cluster_tracked $*"
}

# The processors of host $1, as a list for taskset.
cluster_cpus_of() {
  eval "printf '%s' \"\$cluster_cpus_$1\""
}

# The processes on host $1, one a line.
cluster_pids() {
  ip netns pids "lvc-$cluster_tag-h$1"
}

on_host() {
  on_host_index=$1
  shift
  ip netns exec "lvc-$cluster_tag-h$on_host_index" taskset -c "$(cluster_cpus_of "$on_host_index")" "$@"
}

# A daemon on host I, on its processors, in a mount namespace of its own whose /run is a
# private tmpfs (so that sshd finds its privilege separation directory without touching
# this machine's). Its host name is lvcI. Output goes to $cluster/log/NAME.
cluster_daemon() {
  daemon_index=$1
  daemon_name=$2
  shift 2
  on_host "$daemon_index" unshare --uts --mount --propagation private \
    sh -c 'hostname "$0" && mount -t tmpfs -o mode=755 lvc-run /run && mkdir -m 755 /run/sshd &&
      exec "$@"' "lvc$daemon_index" "$@" >"$cluster/log/$daemon_name" 2>&1 &
}

cluster_kill_host() {
  # The namespace's processes, until none is left (a dying job may still start one), then
  # until they are gone from the process table too; 10 s at most.
  kill_until=$(awk -v now="$(cluster_now)" 'BEGIN { printf "%.2f", now + 10 }')
  killed=
  while pids=$(cluster_pids "$1" 2>/dev/null) && [ -n "$pids" ]; do
    killed="$killed $pids"
    # shellcheck disable=SC2086 # one word per process id
    kill -KILL $pids 2>/dev/null || :
    [ -n "$(cluster_left "$kill_until")" ] || { echo "cluster: lvc$1 keeps processes" >&2; return 1; }
    sleep 0.1
  done
  for pid in $killed; do
    while [ -e "/proc/$pid" ] && [ -n "$(cluster_left "$kill_until")" ]; do
      sleep 0.1
    done
  done
}

cluster_stop() {
  stop_status=$?
  # Whatever fails here, the rest is still removed, in a caller's "set -e" too.
  set +e
  trap - EXIT INT TERM HUP
  for pid in $cluster_tracked; do
    kill -TERM "$pid" 2>/dev/null || :
  done
  if [ -n "$cluster" ] && [ -e "$cluster/ssh_config" ]; then
    # The shared connections' masters run here, outside the hosts.
    index=1
    while [ "$index" -le "$cluster_hosts" ]; do
      timeout 5 ssh -F "$cluster/ssh_config" -O exit "lvc$index" 2>/dev/null
      index=$((index + 1))
    done
  fi
  # The links' delays: each vde_switch, and each wirefilter's process group (a negative
  # id, which only procps' kill takes).
  for pidfile in $cluster_delays; do
    [ -s "$pidfile" ] && env kill -TERM -- "$(cat "$pidfile")" 2>/dev/null
  done
  if [ -n "$cluster_tag" ]; then
    # Only the namespaces this run made.
    for namespace in $cluster_namespaces; do
      cluster_kill_host "${namespace#lvc-"$cluster_tag"-h}" || stop_status=1
      ip netns delete "$namespace" || stop_status=1
    done
    if [ -n "$cluster_made" ]; then
      # The bridge, and the delays' taps and bridges.
      for link in $(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' |
        grep -E "^lv[bahw]$cluster_tag[0-9]*\$"); do
        ip link delete "$link" || stop_status=1
      done
    fi
    # The kernel frees a namespace, and the links left in it, a moment after its last
    # process is gone: 10 s at most.
    stop_until=$(awk -v now="$(cluster_now)" 'BEGIN { printf "%.2f", now + 10 }')
    while ip -o link show | grep -q "lv[bahvw]$cluster_tag"; do
      [ -n "$(cluster_left "$stop_until")" ] || {
        echo "cluster: links left: $(ip -o link show | grep "lv[bahvw]$cluster_tag")" >&2
        stop_status=1
        break
      }
      sleep 0.1
    done
  fi
  for pid in $cluster_tracked; do
    kill -KILL "$pid" 2>/dev/null || :
  done
  for pidfile in $cluster_delays; do
    [ -s "$pidfile" ] && env kill -KILL -- "$(cat "$pidfile")" 2>/dev/null
  done
  if [ -n "$cluster" ]; then
    # What the daemons said, when something went wrong.
    if [ "$stop_status" -ne 0 ] && [ "$stop_status" -ne 77 ]; then
      for log in "$cluster"/log/*; do
        [ -s "$log" ] && { echo "--- ${log##*/}:"; tail -n 30 "$log"; } >&2
      done
    fi
    [ -n "${LVC_KEEP:-}" ] && echo "cluster: kept $cluster" >&2 || rm -rf "$cluster"
  fi
  cluster=
  exit "$stop_status"
}

# Runs an ip command, or fails (skips, with $1 = skip) saying what it could not do.
cluster_ip() {
  ip_mode=$1
  shift
  ip_error=$(ip "$@" 2>&1) && return 0
  [ "$ip_mode" = skip ] && cluster_skip "this machine cannot make the cluster: ip $*: $ip_error"
  cluster_fail "ip $*: $ip_error"
}

# The processors this process may use, one a line.
cluster_cpu_list() {
  taskset -pc $$ | sed 's/.*: *//' | tr ',' '\n' | awk -F- '
    NF == 1 { print $1 } NF == 2 { for (cpu = $1; cpu <= $2; cpu++) print cpu }'
}

# Sets cluster_net to a /24 of 10.231.0.0/16 that no address or route here touches.
cluster_pick_net() {
  for attempt in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    third=$(($(od -An -N2 -tu2 /dev/urandom) % 256))
    net=10.231.$third
    ip -4 -o address show | grep -q " $net\." && continue
    ip -4 route show match "$net.0/24" | grep -v '^default' | grep -q . && continue
    cluster_net=$net
    return 0
  done
  cluster_fail "no free subnet in 10.231.0.0/16"
}

cluster_start() {
  cluster_hosts=$1
  trap cluster_stop EXIT
  trap 'exit 130' INT TERM HUP
  # A tag that no other cluster here has: the links' names are at most 15 bytes.
  while :; do
    cluster_tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
    ip link show "lvb$cluster_tag" >/dev/null 2>&1 || break
  done
  cluster=$(mktemp -d "${TMPDIR:-/tmp}/lvc-cluster.XXXXXX")
  mkdir "$cluster/log"

  # Processors: P for each host, in turn from the list; they overlap only when there are
  # fewer than N x P.
  cluster_cpu_list >"$cluster/cpus" || cluster_fail "cannot read this process's processors"
  if [ -n "${CLUSTER_CPUS:-}" ]; then
    echo "$CLUSTER_CPUS" | tr ',' '\n' | awk -F- '
      NF == 1 { print $1 } NF == 2 { for (cpu = $1; cpu <= $2; cpu++) print cpu }' >"$cluster/cpus"
  fi
  cpu_count=$(wc -l <"$cluster/cpus")
  per_host=${2:-$((cpu_count / cluster_hosts))}
  [ "$per_host" -ge 1 ] || per_host=1
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    cpus=$(awk -v first=$(((index - 1) * per_host)) -v count="$per_host" -v all="$cpu_count" '
      { cpu[NR - 1] = $1 }
      END { for (i = 0; i < count; i++) printf "%s%s", (i ? "," : ""), cpu[(first + i) % all] }' \
      "$cluster/cpus")
    eval "cluster_cpus_$index=\$cpus"
    index=$((index + 1))
  done

  # The first namespace shows whether this machine can make any: if not, skip.
  first="lvc-$cluster_tag-h1"
  cluster_ip skip netns add "$first"
  cluster_namespaces=$first
  cluster_ip skip -n "$first" link set lo up
  probe=$(ip netns exec "$first" unshare --uts --mount --propagation private \
    sh -c 'mount -t tmpfs lvc-probe /run && hostname lvc-probe && echo ok' 2>&1)
  [ "$probe" = ok ] || cluster_skip "this machine cannot give a host its own mounts and name: $probe"

  # The subnet is picked and taken under a lock, so that two clusters never take the same.
  exec 8</run/netns || cluster_fail "cannot open /run/netns"
  flock -w 10 8 || cluster_fail "gave up after 10 s waiting for the lock on /run/netns"
  cluster_pick_net
  cluster_made=1
  cluster_ip fail link add "lvb$cluster_tag" type bridge
  cluster_ip fail address add "$cluster_net.1/24" dev "lvb$cluster_tag"
  flock -u 8
  exec 8<&-
  cluster_ip fail link set "lvb$cluster_tag" up
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    namespace="lvc-$cluster_tag-h$index"
    if [ "$index" -gt 1 ]; then
      cluster_ip fail netns add "$namespace"
      cluster_namespaces="$cluster_namespaces $namespace"
      cluster_ip fail -n "$namespace" link set lo up
    fi
    cluster_ip fail link add "lvv$cluster_tag$index" type veth peer name eth0 netns "$namespace"
    cluster_ip fail link set "lvv$cluster_tag$index" master "lvb$cluster_tag" up
    cluster_ip fail -n "$namespace" address add "$cluster_net.1$index/24" dev eth0
    cluster_ip fail -n "$namespace" link set eth0 up
    index=$((index + 1))
  done
}

# Delays every packet between each host and the bridge by $1 ms, each way (so a round trip
# between this machine and a host takes 2 x $1 ms more, between two hosts 4 x $1): the
# kernel has no netem, so each host's link goes through a VDE hub and a wirefilter, in
# user space. Host I's veth leaves the bridge for a bridge of its own, lvhTAGI, with a
# tap, lvaTAGI, that vde_switch serves; wirefilter joins that switch to a second tap,
# lvwTAGI, on the cluster's bridge. With 0, the packets take the same way undelayed. Such a
# link carries about 100 MB/s here (VDE moves frames of 1500 bytes at most, one at a time).
cluster_delay() {
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    hub=lvh$cluster_tag$index
    tap_a=lva$cluster_tag$index
    tap_b=lvw$cluster_tag$index
    cluster_ip fail link add "$hub" type bridge
    cluster_ip fail link set "$hub" up
    cluster_ip fail link set "lvv$cluster_tag$index" nomaster
    cluster_ip fail link set "lvv$cluster_tag$index" master "$hub"
    cluster_ip fail tuntap add dev "$tap_a" mode tap
    cluster_ip fail link set "$tap_a" master "$hub" up
    cluster_ip fail tuntap add dev "$tap_b" mode tap
    cluster_ip fail link set "$tap_b" master "lvb$cluster_tag" up
    vde=$cluster/vde$index
    # On the processors that CLUSTER_DELAY_CPUS gives this host's link (one list a host),
    # if any.
    pin=
    # shellcheck disable=SC2086 # one word a host
    [ -z "${CLUSTER_DELAY_CPUS:-}" ] || pin="taskset -c $(printf '%s\n' $CLUSTER_DELAY_CPUS |
      sed -n "$(((index - 1) % $(echo $CLUSTER_DELAY_CPUS | wc -w) + 1))p")"
    $pin vde_switch --daemon --hub --tap "$tap_a" --sock "$vde" --pidfile "$vde.switch" \
      </dev/null >"$cluster/log/vde_switch$index" 2>&1 || cluster_fail "vde_switch did not start"
    cluster_delays="$cluster_delays $vde.switch"
    wait_for 10 "vde_switch $index" test -S "$vde/ctl"
    # wirefilter reads commands from its standard input and ends at its end: it gets one
    # that never ends. Its process group is the shell's.
    $pin setsid -f sh -c 'echo "-$$" >"$0.filter"; sleep infinity | exec wirefilter -v "$1" -d "$2"' \
      "$vde" "$vde:tap://$tap_b" "$1" </dev/null >"$cluster/log/wirefilter$index" 2>&1
    cluster_delays="$cluster_delays $vde.filter"
    index=$((index + 1))
  done
  # Each host answers through its delay.
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    wait_for 10 "lvc$index through its delay" ping -c 1 -W 1 "$cluster_net.1$index"
    index=$((index + 1))
  done
}

# An sshd on every host, listening on its own address only, admitting only a key made
# here; the client's configuration pins each host's key and names the hosts lvc1..lvcN.
# Each host's sessions start in its own home, $cluster/homeI, with $cluster_path as PATH,
# and keep their temporary files there too (TMPDIR). Each session is logged.
cluster_sshd() {
  ssh-keygen -q -t ed25519 -N '' -C lvc-client -f "$cluster/client_key"
  : >"$cluster/known_hosts"
  {
    echo "Host lvc*"
    echo "  User root"
    echo "  IdentityFile $cluster/client_key"
    echo "  IdentitiesOnly yes"
    echo "  UserKnownHostsFile $cluster/known_hosts"
    echo "  GlobalKnownHostsFile /dev/null"
    echo "  StrictHostKeyChecking yes"
    echo "  BatchMode yes"
    echo "  ConnectTimeout 5"
    # One connection to each host, shared by all sessions, as docs/cluster.md advises.
    echo "  ControlMaster auto"
    echo "  ControlPath $cluster/cm-%C"
    echo "  ControlPersist 120"
    echo "  ServerAliveInterval 15"
    echo "  Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com"
  } >"$cluster/ssh_config"
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    ssh-keygen -q -t ed25519 -N '' -C "lvc$index" -f "$cluster/host_key$index"
    echo "$cluster_net.1$index $(cut -d' ' -f1,2 "$cluster/host_key$index.pub")" >>"$cluster/known_hosts"
    printf 'Host lvc%s\n  HostName %s.1%s\n' "$index" "$cluster_net" "$index" >>"$cluster/ssh_config"
    cat >"$cluster/sshd_config$index" <<EOF
ListenAddress $cluster_net.1$index
HostKey $cluster/host_key$index
AuthorizedKeysFile $cluster/client_key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
MaxStartups 100
MaxSessions 100
LogLevel VERBOSE
SetEnv PATH=${cluster_path:-/usr/bin:/bin} HOME=$cluster/home$index TMPDIR=$cluster/home$index
ForceCommand cd $cluster/home$index && eval "\$SSH_ORIGINAL_COMMAND"
EOF
    mkdir "$cluster/home$index"
    cluster_sshd_host "$index"
    index=$((index + 1))
  done
}

# Starts the sshd of host $1 (again, after cluster_kill_host) and waits for it.
cluster_sshd_host() {
  cluster_daemon "$1" "sshd$1" /usr/sbin/sshd -D -e -f "$cluster/sshd_config$1"
  wait_for 20 "sshd on lvc$1" ssh -F "$cluster/ssh_config" "lvc$1" true
}

# Slurm: one munged with a key made here (its socket serves every host, as the file system
# is shared), slurmctld on lvc1, a slurmd on every host with its own node name. Nodes have
# CPUS processors each, for Slurm (8 by default, whatever the host has). The partition
# "batch" (the default) has them all and a node lvc0 that is never up; the partition
# "other" has the same hosts. Client commands read SLURM_CONF.
cluster_slurm() {
  slurm_cpus=${1:-8}
  mkdir -m 700 "$cluster/munge"
  dd if=/dev/urandom of="$cluster/munge/key" bs=1024 count=1 status=none
  chmod 400 "$cluster/munge/key"
  cluster_daemon 1 munged /usr/sbin/munged --foreground --force \
    --socket="$cluster/munge/socket" --key-file="$cluster/munge/key" \
    --pid-file="$cluster/munge/pid" --seed-file="$cluster/munge/seed" \
    --log-file="$cluster/log/munged.log"
  wait_for 20 munged test -S "$cluster/munge/socket"
  mkdir "$cluster/slurm" "$cluster/slurm/state"
  nodes=
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    mkdir "$cluster/slurm/spool-lvc$index"
    nodes="$nodes,lvc$index"
    index=$((index + 1))
  done
  nodes=${nodes#,}
  {
    echo "ClusterName=lvc"
    echo "SlurmctldHost=lvc1($cluster_net.11)"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$cluster/munge/socket"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "StateSaveLocation=$cluster/slurm/state"
    echo "SlurmdSpoolDir=$cluster/slurm/spool-%n"
    echo "SlurmctldPidFile=$cluster/slurm/slurmctld.pid"
    echo "SlurmdPidFile=$cluster/slurm/slurmd-%n.pid"
    echo "SlurmctldLogFile=$cluster/log/slurmctld.log"
    echo "SlurmdLogFile=$cluster/log/slurmd-%n.log"
    echo "ProctrackType=proctrack/linuxproc"
    # Tasks inherit slurmd's processors, the host's.
    echo "TaskPlugin=task/none"
    echo "SlurmdParameters=config_overrides"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "JobCompType=jobcomp/filetxt"
    echo "JobCompLoc=$cluster/slurm/jobcomp.txt"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_CPU"
    echo "MpiDefault=none"
    echo "ReturnToService=2"
    echo "SlurmdTimeout=4"
    echo "MessageTimeout=2"
    # A task whose node died ends as NODE_FAIL, to be rerun by hand; requeued (with
    # cluster_requeue=1), it waits two minutes before it may start again.
    echo "JobRequeue=${cluster_requeue:-0}"
    echo "SchedulerParameters=sched_interval=1"
    echo "MinJobAge=600"
    index=1
    while [ "$index" -le "$cluster_hosts" ]; do
      echo "NodeName=lvc$index NodeAddr=$cluster_net.1$index CPUs=$slurm_cpus State=UNKNOWN"
      index=$((index + 1))
    done
    # A node that never comes up (nothing answers at its address: the controller's own
    # loopback, on a port where no slurmd listens), in the partition of the work, and a
    # second partition of the same nodes: what counts the nodes that can work must count
    # neither.
    echo "NodeName=lvc0 NodeAddr=127.0.0.1 Port=6899 CPUs=$slurm_cpus State=UNKNOWN"
    echo "PartitionName=batch Nodes=$nodes,lvc0 Default=YES MaxTime=INFINITE State=UP"
    echo "PartitionName=other Nodes=$nodes Default=NO MaxTime=INFINITE State=UP"
  } >"$cluster/slurm/slurm.conf"
  # No cgroups: processes are tracked through /proc, and the namespaces' /sys has none.
  echo "CgroupPlugin=cgroup/v1" >"$cluster/slurm/cgroup.conf"
  SLURM_CONF=$cluster/slurm/slurm.conf
  export SLURM_CONF
  # Jobs take the submitter's environment: their temporary files (a killed batch's state
  # among them) go inside the cluster's directory, which goes with it.
  mkdir -p "$cluster/tmp"
  TMPDIR=$cluster/tmp
  export TMPDIR
  cluster_daemon 1 slurmctld /usr/sbin/slurmctld -D -i -f "$SLURM_CONF"
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    cluster_daemon "$index" "slurmd$index" /usr/sbin/slurmd -D -N "lvc$index" -f "$SLURM_CONF"
    index=$((index + 1))
  done
  wait_for 30 "every node idle" cluster_nodes_idle
}

cluster_nodes_idle() {
  [ "$(timeout 5 sinfo -h -N -p batch -o '%N %t' | grep -c ' idle$')" -eq "$cluster_hosts" ]
}

# The code block of docs/cluster.md after the line "<!-- recipe: NAME -->", as it stands
# (from CLUSTER_DOC instead, where it names another copy, to measure a change).
recipe() {
  awk -v mark="<!-- recipe: $1 -->" '
    found == 2 && /^```$/ { exit }
    found == 2 { print }
    found == 1 { found = ($0 == "```sh") ? 2 : 0 }
    $0 == mark { found = 1 }
  ' "${CLUSTER_DOC:-$LUMIVANE_SOURCE/docs/cluster.md}" >"$2"
  [ -s "$2" ] || cluster_fail "${CLUSTER_DOC:-docs/cluster.md} has no recipe named $1"
}
