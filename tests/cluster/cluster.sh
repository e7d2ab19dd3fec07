# A small cluster on this machine, for the recipes that run lumivane on several hosts.
# Sourced by the cluster tests and the throughput benchmark; needs root.
#
# Hosts lvc1..lvcN are network namespaces lvc-h1..lvc-hN, each with its own host name
# (a UTS namespace), loopback and an address 10.231.0.1N on the bridge lvc-br0, where this
# machine is 10.231.0.1. They share the file system, as cluster nodes share a network
# file system. cluster_start arranges for cluster_stop to run on exit, failure or signal:
# it kills every process in the namespaces and every process registered with
# cluster_track, and deletes the namespaces, the bridge and the cluster's directory.
#
#   cluster_start N        makes the hosts and $cluster (a scratch directory)
#   cluster_sshd           an OpenSSH server on every host; ssh -F "$cluster/ssh_config" lvcN
#   cluster_slurm          munged, slurmctld on lvc1, slurmd on every host; exports SLURM_CONF
#   cluster_kill_host I    kills everything running on lvcI: it is gone, as a crashed host
#   on_host I COMMAND...   runs a command on lvcI (in its namespaces)
#   wait_for SECONDS TEXT COMMAND...   polls COMMAND every 0.1 s until it succeeds

cluster_hosts=0
cluster=
cluster_tracked=

cluster_fail() {
  echo "cluster: $*" >&2
  exit 1
}

# Root and the tools, or the reason for skipping (exit 77).
cluster_require() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the cluster needs root for network namespaces" >&2
    exit 77
  fi
  for tool in ip unshare "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      cluster_fail "$tool is missing (scripts/setup.sh installs it when run as root)"
  done
}

wait_for() {
  wait_seconds=$1
  wait_what=$2
  shift 2
  wait_tries=$((wait_seconds * 10))
  while ! "$@" >/dev/null 2>&1; do
    wait_tries=$((wait_tries - 1))
    [ "$wait_tries" -gt 0 ] || cluster_fail "gave up after ${wait_seconds} s waiting for $wait_what"
    sleep 0.1
  done
}

cluster_track() {
  cluster_tracked="$cluster_tracked $*"
}

on_host() {
  on_host_index=$1
  shift
  ip netns exec "lvc-h$on_host_index" "$@"
}

# A daemon on host I, in a mount namespace of its own whose /run is a private tmpfs (so
# that sshd finds its privilege separation directory without touching this machine's).
# Its host name is lvcI. Output goes to $cluster/log/NAME.
cluster_daemon() {
  daemon_index=$1
  daemon_name=$2
  shift 2
  ip netns exec "lvc-h$daemon_index" unshare --uts --mount --propagation private \
    sh -c 'hostname "$0" && mount -t tmpfs -o mode=755 lvc-run /run && mkdir -m 755 /run/sshd &&
      exec "$@"' "lvc$daemon_index" "$@" >"$cluster/log/$daemon_name" 2>&1 &
}

cluster_kill_host() {
  # The namespace's processes, until none is left (a dying job may still start one), then
  # until they are gone from the process table too.
  kill_tries=50
  killed=
  while pids=$(ip netns pids "lvc-h$1" 2>/dev/null) && [ -n "$pids" ]; do
    killed="$killed $pids"
    # shellcheck disable=SC2086 # one word per process id
    kill -KILL $pids 2>/dev/null || :
    kill_tries=$((kill_tries - 1))
    [ "$kill_tries" -gt 0 ] || { echo "cluster: lvc$1 keeps processes" >&2; return 1; }
    sleep 0.1
  done
  for pid in $killed; do
    while [ -e "/proc/$pid" ] && [ "$kill_tries" -gt 0 ]; do
      kill_tries=$((kill_tries - 1))
      sleep 0.1
    done
  done
}

cluster_stop() {
  stop_status=$?
  trap - EXIT INT TERM HUP
  for pid in $cluster_tracked; do
    kill -TERM "$pid" 2>/dev/null || :
  done
  for namespace in $(ip netns list 2>/dev/null | awk '/^lvc-h[0-9]+/ {print $1}'); do
    cluster_kill_host "${namespace#lvc-h}" || stop_status=1
    ip link delete "lvc-v${namespace#lvc-h}" 2>/dev/null
    ip netns delete "$namespace" || stop_status=1
  done
  if ip link show lvc-br0 >/dev/null 2>&1; then
    ip link delete lvc-br0 || stop_status=1
  fi
  # The kernel frees a namespace, and the links left in it, a moment after its last
  # process is gone.
  stop_tries=100
  while ip -o link show | grep -q ' lvc-'; do
    stop_tries=$((stop_tries - 1))
    [ "$stop_tries" -gt 0 ] || { echo "cluster: links left: $(ip -o link show | grep ' lvc-')" >&2; stop_status=1; break; }
    sleep 0.1
  done
  for pid in $cluster_tracked; do
    kill -KILL "$pid" 2>/dev/null || :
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

cluster_start() {
  cluster_hosts=$1
  # Leftovers of a run that was killed outright go first.
  trap 'exit 130' INT TERM HUP
  (cluster_stop) || cluster_fail "could not remove an earlier cluster"
  trap cluster_stop EXIT
  trap 'exit 130' INT TERM HUP
  cluster=$(mktemp -d "${TMPDIR:-/tmp}/lvc-cluster.XXXXXX")
  mkdir "$cluster/log"
  ip link add lvc-br0 type bridge || cluster_fail "cannot make a bridge"
  ip address add 10.231.0.1/24 dev lvc-br0
  ip link set lvc-br0 up
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    ip netns add "lvc-h$index" || cluster_fail "cannot make a network namespace"
    ip link add "lvc-v$index" type veth peer name eth0 netns "lvc-h$index"
    ip link set "lvc-v$index" master lvc-br0 up
    ip -n "lvc-h$index" link set lo up
    ip -n "lvc-h$index" address add "10.231.0.1$index/24" dev eth0
    ip -n "lvc-h$index" link set eth0 up
    index=$((index + 1))
  done
}

# An sshd on every host, listening on its own address only, admitting only a key made
# here; the client's configuration pins each host's key and names the hosts lvc1..lvcN.
# Each host's sessions start in its own home, $cluster/homeI, with $cluster_path as PATH.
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
  } >"$cluster/ssh_config"
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    ssh-keygen -q -t ed25519 -N '' -C "lvc$index" -f "$cluster/host_key$index"
    echo "10.231.0.1$index $(cut -d' ' -f1,2 "$cluster/host_key$index.pub")" >>"$cluster/known_hosts"
    printf 'Host lvc%s\n  HostName 10.231.0.1%s\n' "$index" "$index" >>"$cluster/ssh_config"
    cat >"$cluster/sshd_config$index" <<EOF
ListenAddress 10.231.0.1$index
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
SetEnv PATH=${cluster_path:-/usr/bin:/bin}
ForceCommand cd $cluster/home$index && eval "\$SSH_ORIGINAL_COMMAND"
EOF
    mkdir "$cluster/home$index"
    cluster_daemon "$index" "sshd$index" /usr/sbin/sshd -D -e -f "$cluster/sshd_config$index"
    index=$((index + 1))
  done
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    wait_for 20 "sshd on lvc$index" ssh -F "$cluster/ssh_config" "lvc$index" true
    index=$((index + 1))
  done
}

# Slurm: one munged with a key made here (its socket serves every host, as the file system
# is shared), slurmctld on lvc1, a slurmd on every host with its own node name. Nodes have
# CPUS processors each (8 by default). Client commands read SLURM_CONF.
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
    echo "SlurmctldHost=lvc1(10.231.0.11)"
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
    echo "TaskPlugin=task/none"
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
    # A task whose node died ends as NODE_FAIL, to be rerun by hand; requeued, it would
    # wait a couple of minutes before it may start again.
    echo "JobRequeue=0"
    echo "SchedulerParameters=sched_interval=1"
    echo "MinJobAge=600"
    index=1
    while [ "$index" -le "$cluster_hosts" ]; do
      echo "NodeName=lvc$index NodeAddr=10.231.0.1$index CPUs=$slurm_cpus State=UNKNOWN"
      index=$((index + 1))
    done
    echo "PartitionName=lvc Nodes=$nodes Default=YES MaxTime=INFINITE State=UP"
  } >"$cluster/slurm/slurm.conf"
  # No cgroups: processes are tracked through /proc, and the namespaces' /sys has none.
  echo "CgroupPlugin=cgroup/v1" >"$cluster/slurm/cgroup.conf"
  SLURM_CONF=$cluster/slurm/slurm.conf
  export SLURM_CONF
  cluster_daemon 1 slurmctld /usr/sbin/slurmctld -D -i -f "$SLURM_CONF"
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    cluster_daemon "$index" "slurmd$index" /usr/sbin/slurmd -D -N "lvc$index" -f "$SLURM_CONF"
    index=$((index + 1))
  done
  wait_for 20 "every node idle" cluster_nodes_idle
}

cluster_nodes_idle() {
  [ "$(sinfo -h -N -o '%N %t' | grep -c ' idle$')" -eq "$cluster_hosts" ]
}

# The README's code block after the line "<!-- recipe: NAME -->", as it stands.
recipe() {
  awk -v mark="<!-- recipe: $1 -->" '
    found == 2 && /^```$/ { exit }
    found == 2 { print }
    found == 1 { found = ($0 == "```sh") ? 2 : 0 }
    $0 == mark { found = 1 }
  ' "$LUMIVANE_SOURCE/README.md" >"$2"
  [ -s "$2" ] || cluster_fail "README.md has no recipe named $1"
}
