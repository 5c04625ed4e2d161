#!/bin/bash
# Builds ftpserv in release mode and measures it against vsftpd on loopback, in alternating
# rounds, with the same client (bench/ftpbench.cpp) and curl as a second opinion.
#
#   bench/run.sh [--quick]
#
# Every round measures each throughput figure three times, each step against both servers back
# to back; the table shows medians, and as the ratio the median of the pairs' ratios (with the
# middle half of those ratios beside it). NOOP round trips too, with both servers on the same
# core for that step.
# Then the same over explicit FTPS (AUTH TLS, AES-128-GCM for both), with the servers' CPU time
# per GiB and 200 TLS logins at once, on the pinned cores and again unpinned, as users run it.
# Then, unpinned as users run it: NOOP round trips while 0 to 10,000 logged-in sessions are held
# open (vsftpd up to 3,000) and how long logging those in takes; 1, 4 and 16 downloads of one
# file at once and uploads of different files at once; NOOPs on one more session during 16
# downloads.
# --quick: one round, each throughput figure seven times on a 64 MiB file (single transfers
# here vary by a quarter from one to the next), fewer NOOPs, at most 3,000 sessions held.
# BENCH_FTPSERV=PATH measures that ftpserv binary instead of building one; BENCH_ONLY=REGEX runs
# only the steps whose name matches (e.g. BENCH_ONLY=held); BENCH_PIN=0 pins nothing, every
# step then runs as users run servers. Never fails on a figure; when
# vsftpd (or its TLS) cannot be installed or started, only our figures are shown. Everything
# started here is stopped by process id, and the temporary user and folder are removed.
set -u
cd "$(dirname "$0")/.."
ROOT_DIR=$PWD

QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1
if [ $QUICK = 1 ]; then
    ROUNDS=1 BIG_MIB=64 NOOPS=2000 PAIRS=7 HELD="0 1000 3000" PAR_STOR_MIB=64 PAR_NOOP_S=2
else
    ROUNDS=5 BIG_MIB=512 NOOPS=5000 PAIRS=3 HELD="0 1000 3000 10000" PAR_STOR_MIB=128 PAR_NOOP_S=5
fi
# vsftpd forks two processes for every session: 20,000 of them are more than this machine takes.
VS_HELD_MAX=3000
FILES=10000 BURST=500 IDLE=1000 TLS_BURST=200
BUILD=${BENCH_BUILD_DIR:-build-release}
FTPSERV=${BENCH_FTPSERV:-$BUILD/app/ftpserv}
ONLY=${BENCH_ONLY:-}
# Servers on two cores, the client on two others: less noise from where the scheduler puts
# them. A server held to a single core shares it with that core's softirq thread, which the
# loopback traffic it sends keeps busy, and then waits for it for milliseconds at a time.
SERVER_CPUS= CLIENT_CPUS= ALL_CPUS= PIN_SERVER= PIN_CLIENT=
if [ "${BENCH_PIN:-1}" = 1 ] && [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
    SERVER_CPUS=0,1 CLIENT_CPUS=2,3
    PIN_SERVER="taskset -c $SERVER_CPUS" PIN_CLIENT="taskset -c $CLIENT_CPUS"
    ALL_CPUS=$(taskset -pc $$ | sed 's/.*: //')
fi

FTP_PID= FRESH_PID= VS_PID= CLIENT_PID= BENCH_USER= WORK=
cleanup() {
    [ -n "$CLIENT_PID" ] && kill "$CLIENT_PID" 2>/dev/null
    [ -n "$FTP_PID" ] && kill "$FTP_PID" 2>/dev/null && wait "$FTP_PID" 2>/dev/null
    [ -n "$FRESH_PID" ] && kill "$FRESH_PID" 2>/dev/null && wait "$FRESH_PID" 2>/dev/null
    [ -n "$VS_PID" ] && kill "$VS_PID" 2>/dev/null && wait "$VS_PID" 2>/dev/null
    [ -n "$BENCH_USER" ] && userdel "$BENCH_USER" 2>/dev/null
    [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "bench: $*" >&2; }

if [ -n "${BENCH_FTPSERV:-}" ]; then
    note "measuring $FTPSERV as it is"
else
    note "building $BUILD (Release)"
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DFTP_BUILD_TESTS=OFF >/dev/null &&
        cmake --build "$BUILD" -j8 >/dev/null || { note "build failed"; exit 1; }
fi

WORK=$(mktemp -d /tmp/ftpbench.XXXXXX)
chmod 755 "$WORK"
c++ -O2 -std=c++20 -pthread bench/ftpbench.cpp -o "$WORK/ftpbench" -lssl -lcrypto ||
    { note "client build failed"; exit 1; }
# Held sessions need a descriptor each in the client and in ftpserv, more than the usual 1024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null
Fits=
for N in $HELD; do
    if [ "$(ulimit -n)" = unlimited ] || [ $((N + 100)) -le "$(ulimit -n)" ]; then Fits="$Fits $N"; else
        note "$N sessions held: skipped, $(ulimit -n) descriptors at most"; fi
done
HELD=$Fits

# The served folder: C:\bench\ for ftpserv, the local root for vsftpd.
SERVED=$WORK/root/bench
mkdir -p "$SERVED/many" "$WORK/data" "$WORK/config" "$WORK/results"
head -c $((BIG_MIB << 20)) /dev/urandom >"$SERVED/big.bin"
(cd "$SERVED/many" && seq -f "file%05g.txt" 0 $((FILES - 1)) | xargs touch)
# No limit of sessions per address, as vsftpd runs with max_per_ip=0: every client is on 127.0.0.1.
printf '[Drives]\nC=%s\n[Limits]\nMaxClientsPerAddress=0\n' "$WORK/root" >"$WORK/config/ftpserv.ini"
# One certificate for both servers, RSA as vsftpd 3.0.3 wants it.
TLS=0
if openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout "$WORK/key.pem" \
    -out "$WORK/cert.pem" >/dev/null 2>&1; then
    TLS=1
    printf '[TLS]\nCertificateFile=%s\nKeyFile=%s\n' "$WORK/cert.pem" "$WORK/key.pem" \
        >>"$WORK/config/ftpserv.ini"
else
    note "no certificate could be made: no FTPS figures"
fi
# The bench user, written in the file's layout: a binary of any age reads it.
python3 - "$WORK/data/FTPUSERS.DAT" <<'EOF' || { note "the bench user could not be added"; exit 1; }
import os, sys
sys.path.insert(0, "tools")
from ftpusers import RECORD_COUNT, record
with open(sys.argv[1], "wb") as users:
    os.fchmod(users.fileno(), 0o600)
    users.write(record("bench", "bench", "C:\\bench\\", "a") +
                b"".join(record() for _ in range(RECORD_COUNT - 1)))
EOF

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start_ftpserv NAME: an ftpserv with its own settings and user file, as $START_PID on $START_PORT.
start_ftpserv() {
    mkdir -p "$WORK/$1/config" "$WORK/$1/data"
    cp "$WORK/config/ftpserv.ini" "$WORK/$1/config/"
    cp "$WORK/data/FTPUSERS.DAT" "$WORK/$1/data/"
    START_PORT=$(free_port)
    XDG_CONFIG_HOME=$WORK/$1/config $PIN_SERVER "$FTPSERV" --headless --port "$START_PORT" \
        --data-dir "$WORK/$1/data" >"$WORK/$1.log" 2>&1 &
    START_PID=$!
    wait_port "$START_PORT" || { note "ftpserv did not start"; cat "$WORK/$1.log" >&2; return 1; }
}
start_ftpserv ftpserv || exit 1
FTP_PORT=$START_PORT FTP_PID=$START_PID
SERVERS="ftpserv"

start_vsftpd() {
    if ! command -v vsftpd >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y vsftpd >/dev/null 2>&1 || return 1
    fi
    VSFTPD=$(command -v vsftpd) || return 1
    BENCH_USER=ftpbench$$
    useradd -M -d "$SERVED" -s /bin/sh "$BENCH_USER" 2>/dev/null || { BENCH_USER=; return 1; }
    echo "$BENCH_USER:bench" | chpasswd || return 1
    chown -R "$BENCH_USER" "$SERVED"
    mkdir -p /var/run/vsftpd/empty
    run_vsftpd vsftpd
}
# run_vsftpd NAME [SETTING...]: a vsftpd with the common settings and these, as $VS_PID on $VS_PORT.
run_vsftpd() {
    local Name=$1
    shift
    VS_PORT=$(free_port)
    # max_clients and max_per_ip 0: no limit, or the held sessions would be refused.
    cat >"$WORK/$Name.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VS_PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_root=$SERVED
pam_service_name=vsftpd
secure_chroot_dir=/var/run/vsftpd/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
use_localtime=YES
max_clients=0
max_per_ip=0
EOF
    printf '%s\n' "$@" >>"$WORK/$Name.conf"
    $PIN_SERVER "$VSFTPD" "$WORK/$Name.conf" >"$WORK/$Name.log" 2>&1 &
    VS_PID=$!
    wait_port "$VS_PORT" || return 1
}
if start_vsftpd; then
    SERVERS="ftpserv vsftpd"
else
    note "vsftpd could not be started: our figures only"
    [ -n "$VS_PID" ] && kill "$VS_PID" 2>/dev/null
    VS_PID=
fi

# Every upload goes to a new file, with earlier writes already on disk: otherwise the upload
# times the file system's freeing of the previous upload (a quarter second for 512 MiB on a
# disk mounted with discard) and the write-back of the rounds before, not the server.
fresh_upload() {
    rm -f "$SERVED/$1"
    sync
}

# One step against one server; each line "figure value" goes to the server's file.
step() {
    local Name=$1 Port User Pid
    shift
    if [ "$Name" = ftpserv ]; then Port=$FTP_PORT User=bench Pid=$FTP_PID; else Port=$VS_PORT User=$BENCH_USER Pid=$VS_PID; fi
    local Out=$WORK/results/$Name$SET
    local Url=ftp://$User:bench@127.0.0.1:$Port
    case $1 in
    warm-up) Out=/dev/null client retr big.bin ;; # a first transfer warms both sides up
    retr | retr-discard) client "$1" big.bin "$Pid" ;;
    stor)
        fresh_upload "upload-$Name.bin"
        client stor "$BIG_MIB" "upload-$Name.bin" "$Pid"
        ;;
    burst)
        client burst "$BURST"
        sleep 1 # lets the burst's sessions end before memory is measured
        ;;
    idle)
        # Sessions held by a server that held as many before reuse the memory those left; a
        # fresh server shows what a session costs. vsftpd forks a new process pair for every
        # session, so one measurement stands for both.
        client idle "$IDLE" "$Pid"
        sleep 1
        if [ "$Name" = ftpserv ]; then
            start_ftpserv fresh || return
            FRESH_PID=$START_PID
            Port=$START_PORT Out=$WORK/fresh.out client idle "$IDLE" "$FRESH_PID"
            kill "$FRESH_PID" && wait "$FRESH_PID"
            FRESH_PID=
        else
            tail -n 1 "$Out" | grep '^idle_' >"$WORK/fresh.out"
        fi
        sed 's/^idle_/idle_fresh_/' "$WORK/fresh.out" >>"$Out"
        rm -f "$WORK/fresh.out"
        ;;
    tls-retr) client retr big.bin "$Pid" ;;
    tls-stor)
        fresh_upload "tls-upload-$Name.bin"
        client stor "$BIG_MIB" "tls-upload-$Name.bin" "$Pid"
        ;;
    tls-par-retr) client par-retr "$2" big.bin "$Pid" ;;
    tls-par-stor)
        for I in $(seq 0 $(($2 - 1))); do rm -f "$SERVED/tls-par-$Name-$I.bin"; done
        sync
        client par-stor "$2" "$PAR_STOR_MIB" "tls-par-$Name-" "$Pid"
        ;;
    tls-burst)
        client burst "$TLS_BURST"
        sleep 1
        ;;
    held)
        if [ "$Name" = vsftpd ] && [ "$2" -gt $VS_HELD_MAX ]; then return; fi
        Timeout=180 client held "$2" "$NOOPS"
        ;;
    par-retr) client par-retr "$2" big.bin "$Pid" ;;
    par-stor)
        for I in $(seq 0 $(($2 - 1))); do rm -f "$SERVED/par-$Name-$I.bin"; done
        sync
        client par-stor "$2" "$PAR_STOR_MIB" "par-$Name-" "$Pid"
        ;;
    noop-during-par-retr) client noop-during-par-retr "$2" big.bin "$PAR_NOOP_S" ;;
    curl-retr)
        server_cpu "$Pid"
        $PIN_CLIENT curl -s --disable-epsv -o /dev/null -w 'curl_retr_mbs %{speed_download}\n' "$Url/big.bin" |
            awk '{ printf "%s %.1f\n", $1, $2 / 1e6 }' >>"$Out"
        server_cpu_per_gib "$Pid" curl_retr >>"$Out"
        ;;
    curl-stor)
        fresh_upload "curl-upload-$Name.bin"
        server_cpu "$Pid"
        $PIN_CLIENT curl -s --disable-epsv -T "$SERVED/big.bin" -o /dev/null -w 'curl_stor_mbs %{speed_upload}\n' \
            "$Url/curl-upload-$Name.bin" | awk '{ printf "%s %.1f\n", $1, $2 / 1e6 }' >>"$Out"
        server_cpu_per_gib "$Pid" curl_stor >>"$Out"
        ;;
    *) client "$@" ;;
    esac
}
# The CPU seconds of a server and all its processes, for a transfer of curl's: server_cpu PID
# before it, server_cpu_per_gib PID FIGURE after it (a file of BIG_MIB).
server_cpu() { CPU_BEFORE=$("$WORK/ftpbench" 0 - - cpu "$1"); }
server_cpu_per_gib() {
    sleep 0.2 # vsftpd's session processes end after curl's QUIT, and are reaped then
    awk -v Before="$CPU_BEFORE" -v After="$("$WORK/ftpbench" 0 - - cpu "$1")" -v Mib="$BIG_MIB" -v Figure="$2" \
        'BEGIN { printf "%s_cpu_s_per_gib %.3f\n", Figure, (After - Before) / (Mib / 1024) }'
}
# In the background, so that a signal to this script is handled at once.
client() {
    timeout "${Timeout:-60}" $PIN_CLIENT "$WORK/ftpbench" $TLS_FLAG "$Port" "$User" bench "$@" >>"$Out" &
    CLIENT_PID=$!
    wait "$CLIENT_PID" || note "$Name: $* failed"
    CLIENT_PID=
}

# A NOOP round trip here is mostly the wake-up of the server's core, and cores differ in that by
# more than one server differs from the other: for NOOP steps, which move no bulk data, both
# servers answer on the same core, to a client on one core.
# pin SERVER_CPUS CLIENT_CPUS: moves both running servers, and sets where the client runs.
pin() {
    [ -n "$SERVER_CPUS" ] || return 0
    taskset -apc "$1" "$FTP_PID" >/dev/null
    [ -n "$VS_PID" ] && taskset -apc "$1" "$VS_PID" >/dev/null
    PIN_CLIENT="taskset -c $2"
}
ALL_CPUS=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //')
# Where a step's servers and client run: for NOOPs one core each, for the rows measured as users
# run servers every core, for the rest the cores chosen above.
place() {
    case $1 in
    noop) pin "${SERVER_CPUS%%,*}" "${CLIENT_CPUS%%,*}" ;;
    held | par-* | noop-during-par-retr) pin "$ALL_CPUS" "$ALL_CPUS" ;;
    *) pin "$SERVER_CPUS" "$CLIENT_CPUS" ;;
    esac
}

# Every step runs against both servers back to back, so that a pair of figures is measured
# under the same conditions on this machine; the order alternates from round to round.
SET= TLS_FLAG=
STEPS=("warm-up")
for _ in $(seq "$PAIRS"); do STEPS+=("retr big.bin" "retr-discard big.bin" "stor" "list many/"); done
for _ in 1 2 3; do STEPS+=("noop $NOOPS"); done
STEPS+=("noop-during-retr big.bin" "burst" "idle" "curl-retr" "curl-stor")
for N in $HELD; do STEPS+=("held $N"); done
for N in 1 4 16; do STEPS+=("par-retr $N"); done
for N in 1 4 16; do STEPS+=("par-stor $N"); done
STEPS+=("noop-during-par-retr 16")
for Round in $(seq "$ROUNDS"); do
    note "round $Round of $ROUNDS"
    if [ $((Round % 2)) = 1 ]; then Order=$SERVERS; else Order=$(echo "$SERVERS" | tr ' ' '\n' | tac | tr '\n' ' '); fi
    for Step in "${STEPS[@]}"; do
        if [ -n "$ONLY" ] && ! [[ ${Step%% *} =~ $ONLY ]]; then continue; fi
        place "${Step%% *}"
        for Server in $Order; do
            # shellcheck disable=SC2086 # a step is its words
            step "$Server" $Step
        done
    done
done

# probe NAME PORT USER: what the server negotiates over TLS, into $WORK/NAME.tls.
probe() {
    timeout 20 "$WORK/ftpbench" --tls "$2" "$3" bench probe >"$WORK/$1.tls" 2>"$WORK/$1.tls-error" ||
        { note "$1: no FTPS: $(tail -n 1 "$WORK/$1.tls-error")"; rm -f "$WORK/$1.tls"; return 1; }
}
TLS_SERVERS= MODES=
# BENCH_ONLY without a TLS step: no FTPS section at all.
if [ -n "$ONLY" ] && [ $TLS = 1 ]; then
    TLS=0
    for Step in tls-retr tls-stor tls-burst tls-par-retr tls-par-stor; do [[ $Step =~ $ONLY ]] && TLS=1; done
fi
if [ $TLS = 1 ]; then
    probe ftpserv "$FTP_PORT" bench && TLS_SERVERS=ftpserv
    # FTPS against a vsftpd of its own, so that the plain figures are those of one without TLS.
    if [ -n "$VS_PID" ]; then
        kill "$VS_PID" && wait "$VS_PID" 2>/dev/null
        VS_PID=
        if run_vsftpd vsftpd-tls ssl_enable=YES "rsa_cert_file=$WORK/cert.pem" \
            "rsa_private_key_file=$WORK/key.pem" allow_anon_ssl=NO force_local_logins_ssl=NO \
            force_local_data_ssl=NO require_ssl_reuse=YES ssl_ciphers=HIGH &&
            probe vsftpd "$VS_PORT" "$BENCH_USER"; then
            TLS_SERVERS="$TLS_SERVERS vsftpd"
        else
            note "vsftpd with TLS could not be started: our FTPS figures only"
            cat "$WORK/vsftpd-tls.log" >&2
        fi
    fi
    MODES=unpinned
    [ -n "$SERVER_CPUS" ] && MODES="pinned unpinned"
fi
# Pinned like the plain steps, and then on every CPU: TLS costs CPU time, and users' servers
# and clients share all the cores there are.
TLS_STEPS=()
for _ in $(seq "$PAIRS"); do TLS_STEPS+=("tls-retr" "tls-stor"); done
TLS_STEPS+=("tls-burst")
[ -n "$TLS_SERVERS" ] && for Round in $(seq "$ROUNDS"); do
    for Mode in $MODES; do
        note "FTPS, $Mode, round $Round of $ROUNDS"
        if [ "$Mode" = pinned ]; then pin "$SERVER_CPUS" "$CLIENT_CPUS"; else pin "$ALL_CPUS" "$ALL_CPUS"; fi
        SET=-tls-$Mode TLS_FLAG=--tls
        Order=$TLS_SERVERS
        [ $((Round % 2)) = 0 ] && Order=$(echo "$TLS_SERVERS" | tr ' ' '\n' | tac | tr '\n' ' ')
        Steps=("${TLS_STEPS[@]}")
        # Many transfers at once only where they can spread over the cores.
        [ "$Mode" = unpinned ] && Steps+=("tls-par-retr 16" "tls-par-stor 16")
        [ "$Round" = 1 ] && Steps=("warm-up" "${Steps[@]}")
        for Step in "${Steps[@]}"; do
            if [ -n "$ONLY" ] && [ "$Step" != warm-up ] && ! [[ ${Step%% *} =~ $ONLY ]]; then continue; fi
            for Server in $Order; do
                # shellcheck disable=SC2086 # a step is its words
                step "$Server" $Step
            done
        done
    done
done

python3 - "$WORK/results" "$ROUNDS" "$BIG_MIB" "$WORK" "$MODES" "$SERVER_CPUS" "$CLIENT_CPUS" \
    "$HELD" "$VS_HELD_MAX" "$PAR_STOR_MIB" "$ONLY" <<'EOF'
import os, statistics, sys
folder, rounds, big, work, modes, server_cpus, client_cpus = sys.argv[1:8]
held, vs_held_max, par_stor_mib, only = sys.argv[8:12]
held = [int(n) for n in held.split()]
def load(name):
    values = {}
    path = os.path.join(folder, name)
    if os.path.exists(path):
        for line in open(path):
            key, value = line.split()
            values.setdefault(key, []).append(float(value))
    return values
# The k-th figure of one server was measured right after or before the k-th of the other: the
# ratio is the median of these pairs' ratios, which the machine's drift over a run moves less.
def pair_ratios(a, b):
    return [x / y for x, y in zip(a, b) if y]
# The middle half of the pairs' ratios: a ratio that misses its goal by less than this spread
# says more about the machine than about the servers.
def middle_half(pairs):
    if len(pairs) < 4:
        return "-"
    low, _, high = statistics.quantiles(pairs, n=4)
    return "%.2f-%.2f" % (low, high)
fmt = lambda v: "-" if v is None else "%.2f" % v
# rows: figure, label, goal as (kind, bound): ratio ours/vsftpd >= or <=, or an absolute bound on
# ours. Whether every goal was met.
# Every throughput figure has the servers' CPU time per GiB moved beside it (all the processes
# of each: vsftpd forks for every session), so that a win that burns more cores shows.
def with_cpu(rows):
    out = []
    for row in rows:
        out.append(row)
        if row[0].endswith("_mbs"):
            out.append((row[0][:-4] + "_cpu_s_per_gib", "  server CPU s/GiB", None))
    return out
def table(suffix, rows):
    rows = with_cpu(rows)
    ours_all, theirs_all = load("ftpserv" + suffix), load("vsftpd" + suffix)
    ours = {key: statistics.median(v) for key, v in ours_all.items()}
    theirs = {key: statistics.median(v) for key, v in theirs_all.items()}
    # A row measured in no step of this table (the parallel FTPS rows on pinned cores) is left out.
    rows = [row for row in rows if row[0] in ours_all or row[0] in theirs_all]
    print("%-40s %12s %12s %8s %11s  %s" % ("figure", "ftpserv", "vsftpd", "ratio", "pairs 25-75", "goal"))
    met_all = True
    for key, label, goal in rows:
        a, b = ours.get(key), theirs.get(key)
        pairs = pair_ratios(ours_all[key], theirs_all[key]) if a is not None and b is not None else []
        ratio = statistics.median(pairs) if pairs else None
        verdict = ""
        if goal:
            kind, bound = goal
            if kind == "abs<=":
                ok = a is not None and a <= bound
                verdict = "%s <= %g: %s" % ("ftpserv", bound, "met" if ok else "NOT met")
            elif kind in ("own<=", "vs<"):
                other_key, other_label, bound = bound
                other = (ours_all if kind == "own<=" else theirs_all).get(other_key, [])
                pairs_other = pair_ratios(ours_all.get(key, []), other)
                if not pairs_other:
                    ok, verdict = False, "no figure for %s" % other_label
                else:
                    r = statistics.median(pairs_other)
                    ok = r <= bound if kind == "own<=" else r < bound
                    verdict = "%.2f of %s %s %g: %s" % (r, other_label, "<=" if kind == "own<=" else "<", bound,
                                                       "met" if ok else "NOT met")
            elif ratio is None:
                ok, verdict = False, "no vsftpd figure"
            else:
                ok = ratio >= bound if kind == ">=" else ratio <= bound if kind == "<=" else ratio < bound
                verdict = "ratio %s %g: %s" % (kind, bound, "met" if ok else "NOT met")
            met_all = met_all and ok
        print("%-40s %12s %12s %8s %11s  %s" % (label, fmt(a), fmt(b), "-" if ratio is None else "%.2f" % ratio,
                                               middle_half(pairs), verdict))
    return met_all
rows = [
    ("retr_mbs", "RETR MB/s (1 MiB reads)", (">=", 1.0)),
    ("stor_mbs", "STOR MB/s (1 MiB writes)", (">=", 1.7)),
    ("list_s", "LIST of 10,000 files, s", ("<=", 0.7)),
    ("noop_p50_us", "NOOP p50, us", ("<=", 0.95)),
    ("noop_p99_us", "NOOP p99, us", None),
    ("burst_failed", "500 at once: sessions failed", ("abs<=", 0)),
    ("burst_slowest_ms", "500 at once: slowest login, ms", ("<", 1.0)),
    ("idle_fresh_kib_per_session", "idle session, KiB (PSS), fresh", ("abs<=", 4)),
    ("idle_kib_per_session", "idle session, KiB, after others", None),
    ("noop_during_retr_max_us", "NOOP during RETR, max us", ("abs<=", 1000)),
    ("noop_during_retr_p50_us", "NOOP during RETR, p50 us", None),
    ("retr_client_cpu", "client CPU % during RETR", None),
    ("retr_discard_mbs", "RETR MB/s, client discarding", None),
    ("stor_client_cpu", "client CPU % during STOR", None),
    ("curl_retr_mbs", "curl RETR MB/s", None),
    ("curl_stor_mbs", "curl STOR MB/s", None),
]
# Unpinned from here on. Goals of kind "own<=" compare ours with our own figure of another
# row, "vs<" ours with vsftpd's of another row, each pair measured in the same round.
for n in held:
    with_n = "%s idle sessions" % format(n, ",")
    rows += [
        ("held%d_noop_p50_us" % n, "NOOP p50, us, " + with_n,
         ("own<=", ("held0_noop_p50_us", "ours with 0", 1.1)) if n == 10000 else
         ("<=", 1.0) if n == 3000 else None),
        ("held%d_noop_p99_us" % n, "NOOP p99, us, " + with_n, None),
    ]
    if n:
        rows.append(("held%d_login_s" % n, "log in %s sessions, s" % format(n, ","),
                     ("vs<", ("held3000_login_s", "vsftpd's 3,000", 1.0)) if n == 10000 else None))
for n in (1, 4, 16):
    rows.append(("par_retr%d_mbs" % n, "RETR MB/s, %d at once, one file" % n, None))
for n in (1, 4, 16):
    rows.append(("par_stor%d_mbs" % n, "STOR MB/s, %d at once, %s MiB each" % (n, par_stor_mib), None))
rows += [
    ("noop_during_par16_p99_us", "NOOP during 16 RETR at once, p99 us", ("abs<=", 1000)),
    ("noop_during_par16_p50_us", "NOOP during 16 RETR at once, p50 us", None),
    ("noop_during_par16_max_us", "NOOP during 16 RETR at once, max us", None),
]
tls_rows = [
    ("tls_retr_mbs", "FTPS RETR MB/s", None),
    ("tls_stor_mbs", "FTPS STOR MB/s", None),
    ("tls_par_retr16_mbs", "FTPS RETR MB/s, 16 at once, one file", (">=", 0.9)),
    ("tls_par_stor16_mbs", "FTPS STOR MB/s, 16 at once", (">=", 1.0)),
    ("tls_burst_failed", "FTPS 200 at once: failed", None),
    ("tls_burst_slowest_ms", "FTPS 200 at once: slowest, ms", None),
    ("tls_retr_client_cpu", "client CPU % during FTPS RETR", None),
    ("tls_stor_client_cpu", "client CPU % during FTPS STOR", None),
]
pinned = "servers on CPUs %s, client on %s" % (server_cpus, client_cpus) if server_cpus else "not pinned"
print("medians of %s round(s), %s MiB file; ratio: median of the back-to-back pairs' ratios" % (rounds, big))
print("plain FTP, %s%s" % (pinned, " (NOOP steps: both servers on one core, the client on one)" if server_cpus else ""))
met_all = table("", rows)
if any(n > int(vs_held_max) for n in held):
    print("vsftpd is not measured with more than %s sessions held: it forks two processes for each" %
          format(int(vs_held_max), ","))
if any(key.startswith("held") for key in load("ftpserv")):
    print("sessions held cost memory too: the idle session row's goal (ftpserv <= 4 KiB each)")
negotiated = []
for name in ("vsftpd", "ftpserv"):
    path = os.path.join(work, name + ".tls")
    if os.path.exists(path):
        negotiated.append("%s: %s" % (name, open(path).read().strip()))
if negotiated:
    print("FTPS, AUTH TLS; negotiated: %s" % "; ".join(negotiated))
for mode in modes.split():
    print("FTPS, %s" % (pinned if mode == "pinned" else "unpinned: servers and client on any CPU, as users run them"))
    table("-tls-" + mode, tls_rows)
print("every goal met" if met_all else "some goals not met")
EOF
exit 0
