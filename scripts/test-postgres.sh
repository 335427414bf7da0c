#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, from Debian's postgresql package.
#
#   scripts/test-postgres.sh start   initdb in a fresh temporary folder, start the
#                                    server there, print its address on stdout and
#                                    write it to build/postgres-url
#   scripts/test-postgres.sh stop    stop that server and remove its folder
#   scripts/test-postgres.sh restart stop that server and start it again with the
#                                    same folder, address and data (every
#                                    connection to it breaks)
#
# The server listens on a socket in its own folder and on 127.0.0.1 at a port
# nobody else holds, so a system cluster (Debian's "main" on 5432) never meets
# it. Anyone who connects as the user "kelvo" is trusted: the folder is the only
# way in and it is readable by its owner alone. PostgreSQL refuses to run as
# root, so under root the server runs as the package's "postgres" user (or
# "nobody" where there is none). It trades durability for speed (no fsync).
#
# Settings: KELVO_TEST_POSTGRES_STATE, the folder for postgres-url and
# postgres-dir (default: build/ in the source tree); PG_BINDIR, the folder
# holding initdb and pg_ctl (default: the newest under /usr/lib/postgresql).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
state=${KELVO_TEST_POSTGRES_STATE:-$root/build}
url_file=$state/postgres-url
dir_file=$state/postgres-dir

say() { echo "test-postgres: $*" >&2; }

bindir() {
  if [[ -n "${PG_BINDIR:-}" ]]; then echo "$PG_BINDIR"; return; fi
  local newest
  newest=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [[ -n "$newest" ]]; then echo "$newest"; return; fi
  if command -v initdb >/dev/null 2>&1; then dirname "$(command -v initdb)"; return; fi
  say "no PostgreSQL server found (Debian: apt-get install postgresql)"
  exit 1
}

# The account the server runs under: ourselves, unless we are root.
server_user() {
  if [[ $(id -u) -ne 0 ]]; then id -un; return; fi
  if getent passwd postgres >/dev/null; then echo postgres; else echo nobody; fi
}

# Runs a command as the server's account, from inside the cluster's folder so
# that a working directory it cannot read does not matter.
as_server() {
  local folder=$1; shift
  if [[ $(id -u) -eq 0 ]]; then
    (cd "$folder" && runuser -u "$(server_user)" -- "$@")
  else
    (cd "$folder" && "$@")
  fi
}

# True when something already accepts connections on 127.0.0.1:$1.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop() {
  [[ -f "$dir_file" ]] || return 0
  local folder
  folder=$(cat "$dir_file")
  if [[ -d "$folder/data" ]]; then
    as_server "$folder" "$(bindir)/pg_ctl" stop -D "$folder/data" -m fast -s >/dev/null 2>&1 ||
      as_server "$folder" "$(bindir)/pg_ctl" stop -D "$folder/data" -m immediate -s >/dev/null 2>&1 || true
  fi
  case "$folder" in
    */kelvo-postgres.*) rm -rf -- "$folder" ;;
  esac
  rm -f -- "$dir_file" "$url_file"
  say "stopped"
}

start() {
  stop  # a cluster left by an interrupted run
  local bin folder user
  bin=$(bindir)
  user=$(server_user)
  mkdir -p "$state"
  # A short path: the socket's full name must stay under about 100 bytes.
  folder=$(mktemp -d /tmp/kelvo-postgres.XXXXXX)
  echo "$folder" >"$dir_file"
  chmod 700 "$folder"
  [[ $(id -u) -ne 0 ]] || chown "$user" "$folder"

  if ! as_server "$folder" "$bin/initdb" -D "$folder/data" -U kelvo --auth=trust -E UTF8 --no-locale --no-sync \
      >"$folder/initdb.log" 2>&1; then
    cat "$folder/initdb.log" >&2
    say "initdb failed"
    exit 1
  fi

  local port started=
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    port_taken "$port" && continue
    # pg_ctl hands these to a shell: one line, no quotes inside.
    local options="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$folder"
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400"
    if as_server "$folder" "$bin/pg_ctl" start -D "$folder/data" -w -t 60 -s -l "$folder/server.log" -o "$options"; then
      started=1
      break
    fi
    say "could not start on port $port, trying another"
  done
  if [[ -z "$started" ]]; then
    cat "$folder/server.log" >&2 || true
    say "the server did not start"
    exit 1
  fi

  if ! "$bin/psql" -X -q -h "$folder" -p "$port" -U kelvo -d postgres -c "CREATE DATABASE kelvo" >/dev/null; then
    say "could not create the database"
    exit 1
  fi
  local url="postgresql://kelvo@/kelvo?host=$folder&port=$port"
  echo "$url" >"$url_file"
  say "running as $user in $folder"
  echo "$url"
}

restart() {
  [[ -f "$dir_file" ]] || { say "no server to restart"; exit 1; }
  local folder
  folder=$(cat "$dir_file")
  # pg_ctl starts it again with the options it was started with.
  as_server "$folder" "$(bindir)/pg_ctl" restart -D "$folder/data" -m fast -w -t 60 -s -l "$folder/server.log" >/dev/null
  say "restarted"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  *) echo "usage: $0 start|stop|restart" >&2; exit 2 ;;
esac
