#!/usr/bin/env bash
# The Debian packages, as a user gets them: cpack builds both from the build
# folder into a temporary folder; their control data and file lists are
# checked; the client package is unpacked into a temporary root and run from
# there (help, its HTTP module against a local server, bash completion from
# the installed file, the manual pages); the unit is checked by systemd where
# systemd is installed. Nothing outside the temporary folder changes.
#
#   package_test.sh <build folder> <version>
set -euo pipefail

build=$1
version=$2
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-package-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_equal <what> <expected> <actual>
expect_equal() {
  if [[ $2 != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}
# expect_contains <what> <text> <needle>
expect_contains() {
  if [[ $2 != *"$3"* ]]; then fail "$1: no \"$3\" in:"$'\n'"$2"; fi
}

# --- build ------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
}
client_deb=$work/out/vorn_${version}_${arch}.deb
service_deb=$work/out/vorn-local_${version}_${arch}.deb
for deb in "$client_deb" "$service_deb"; do
  [[ -f $deb ]] || { echo "FAIL: cpack wrote no $(basename "$deb"): $(ls "$work/out")" >&2; exit 1; }
done

# --- control data -----------------------------------------------------------
field() { dpkg-deb --field "$1" "$2"; }
# Each dependency's package name, one per line, sorted.
names() { tr ',' '\n' | sed -E 's/^ *//; s/[ (].*//' | sed '/^$/d' | sort; }

expect_equal "client Package" "vorn" "$(field "$client_deb" Package)"
expect_equal "client Version" "$version" "$(field "$client_deb" Version)"
expect_equal "client Architecture" "$arch" "$(field "$client_deb" Architecture)"
expect_equal "client Recommends" "openssh-client" "$(field "$client_deb" Recommends)"
# From dpkg-shlibdeps: the executable needs the C and C++ runtimes, the module
# libcurl. Each with a version bound.
client_depends=$(field "$client_deb" Depends)
for package in libc6 libstdc++6 libgcc-s1 libcurl4; do
  expect_contains "client Depends" "$client_depends" "$package (>="
done

expect_equal "service Package" "vorn-local" "$(field "$service_deb" Package)"
expect_equal "service Version" "$version" "$(field "$service_deb" Version)"
expect_equal "service Recommends" $'bubblewrap\nopenssh-server' \
  "$(field "$service_deb" Recommends | names)"
service_depends=$(field "$service_deb" Depends)
for package in libc6 libstdc++6 libsqlite3-0; do
  expect_contains "service Depends" "$service_depends" "$package (>="
done
expect_contains "service Depends" "$service_depends" "init-system-helpers"
if [[ $client_depends == *libsqlite3* || $service_depends == *libcurl* ]]; then
  fail "a package depends on the other's libraries: [$client_depends] [$service_depends]"
fi
expect_equal "service maintainer scripts" $'control\nmd5sums\npostinst\npostrm\nprerm' \
  "$(dpkg-deb --ctrl-tarfile "$service_deb" | tar -t | sed 's|^\./||; /^$/d' | sort)"

# --- file lists -------------------------------------------------------------
# The files (not folders) of a package, with their modes, sorted.
files() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sed 's| \./| /|' | sort -k3
}
pages() {
  local page
  for page in "$@"; do echo "-rw-r--r-- root/root /usr/share/man/man1/$page.1.gz"; done
}
expected_client=$(
  {
    echo "-rwxr-xr-x root/root /usr/bin/vorn"
    echo "-rw-r--r-- root/root /usr/lib/vorn/libvorn_http.so"
    echo "-rw-r--r-- root/root /usr/share/bash-completion/completions/vorn"
    echo "-rw-r--r-- root/root /usr/share/doc/vorn/changelog.gz"
    echo "-rw-r--r-- root/root /usr/share/doc/vorn/copyright"
    echo "-rw-r--r-- root/root /usr/share/fish/vendor_completions.d/vorn.fish"
    echo "-rw-r--r-- root/root /usr/share/zsh/vendor-completions/_vorn"
    pages vorn vorn-completion vorn-completion-bash vorn-completion-fish \
      vorn-completion-powershell vorn-completion-zsh vorn-cron vorn-cron-add vorn-cron-disable \
      vorn-cron-enable vorn-cron-list vorn-cron-remove vorn-exec vorn-list vorn-logs vorn-run \
      vorn-ssh vorn-status vorn-url
  } | sort -k3
)
expect_equal "client files" "$expected_client" "$(files "$client_deb")"

expected_service=$(
  {
    echo "-rwxr-xr-x root/root /usr/bin/vorn-local"
    echo "-rw-r--r-- root/root /usr/lib/systemd/system/vorn-local.service"
    echo "-rw-r--r-- root/root /usr/share/bash-completion/completions/vorn-local"
    echo "-rw-r--r-- root/root /usr/share/doc/vorn-local/changelog.gz"
    echo "-rw-r--r-- root/root /usr/share/doc/vorn-local/copyright"
    echo "-rw-r--r-- root/root /usr/share/fish/vendor_completions.d/vorn-local.fish"
    echo "-rw-r--r-- root/root /usr/share/zsh/vendor-completions/_vorn-local"
    pages vorn-local vorn-local-completion vorn-local-completion-bash vorn-local-completion-fish \
      vorn-local-completion-powershell vorn-local-completion-zsh vorn-local-serve \
      vorn-local-status vorn-local-stop
  } | sort -k3
)
expect_equal "service files" "$expected_service" "$(files "$service_deb")"

# --- lintian: no errors; its warnings are shown ------------------------------
if lint=$(lintian --fail-on error "$client_deb" "$service_deb" 2>&1); then
  [[ -z $lint ]] || printf 'lintian:\n%s\n' "$lint"
else
  fail "lintian found errors:"$'\n'"$lint"
fi

# --- the client, unpacked ---------------------------------------------------
root=$work/root
dpkg-deb -x "$client_deb" "$root"
vorn=$root/usr/bin/vorn

help=$(env -i PATH=/usr/bin:/bin "$vorn" --help) || fail "vorn --help exited $?"
expect_contains "vorn --help" "$help" "Vorn - Nobrel CLI for ephemeral VMs"

# The module is loaded by the first request: a local server answers the job
# list, which vorn prints.
cat >"$work/server.py" <<'EOF'
import http.server, sys

class Jobs(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"jobs":[{"request_id":"job-from-the-server","status":"completed"}]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Jobs)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".new", sys.argv[1])
server.serve_forever()
EOF
python3 "$work/server.py" "$work/port" &
server_pid=$!
for _ in $(seq 1 500); do
  [[ -s $work/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.02
done
[[ -s $work/port ]] || { echo "FAIL: the local server did not start" >&2; exit 1; }
api=http://127.0.0.1:$(cat "$work/port")

list=$(env -i PATH=/usr/bin:/bin "$vorn" list --api "$api" --token t 2>&1) ||
  fail "vorn list exited $?: $list"
expect_contains "vorn list through the module" "$list" "job-from-the-server"
# The same program away from its lib/vorn cannot send: the check above sees
# the installed module, not one found elsewhere.
mkdir -p "$work/alone/bin"
cp "$vorn" "$work/alone/bin/vorn"
if alone=$(env -i PATH=/usr/bin:/bin "$work/alone/bin/vorn" list --api "$api" --token t 2>&1); then
  fail "vorn without its module listed jobs: $alone"
fi
expect_contains "vorn without its module" "$alone" "cannot load the HTTP module"

# bash completion as bash-completion loads it: found by the command's name in
# the unpacked root's share folder, asking the unpacked vorn for choices.
cat >"$work/complete.bash" <<'EOF'
source /usr/share/bash-completion/bash_completion || exit 3
__load_completion vorn || { echo "no completion found for vorn"; exit 4; }
[[ $(complete -p vorn) =~ -F\ ([^ ]+) ]] || exit 5
function=${BASH_REMATCH[1]}
shopt -s extdebug
declare -F "$function" | cut -d' ' -f3-
COMP_LINE="vorn st"
COMP_POINT=${#COMP_LINE}
COMP_WORDS=(vorn st)
COMP_CWORD=1
COMP_TYPE=9
COMP_KEY=9
COMPREPLY=()
"$function" vorn st vorn || exit 6
printf '%s\n' "${COMPREPLY[@]}"
EOF
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  mkdir -p "$work/home"
  completion=$(env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$work/home" \
    XDG_DATA_DIRS="$root/usr/share" bash --norc --noprofile "$work/complete.bash" 2>&1) ||
    fail "bash completion exited $?: $completion"
  expect_equal "bash completion of 'vorn st'" \
    "$root/usr/share/bash-completion/completions/vorn"$'\n'"status" "$completion"
else
  fail "bash-completion is not installed (scripts/setup.sh installs it)"
fi

# Manual pages: rendered without a groff warning; vorn(1) names every
# command's page, vorn-run(1) every option `vorn run --help` lists.
render() {
  MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -l "$1" 2>"$work/man.err" | col -b
}
# After each render, in this shell.
no_man_warnings() {
  if [[ -s $work/man.err ]]; then fail "man warns on $1: $(cat "$work/man.err")"; fi
}
man1=$root/usr/share/man/man1
vorn_page=$(render "$man1/vorn.1.gz")
no_man_warnings vorn.1
expect_contains "vorn.1" "$vorn_page" "vorn - Nobrel CLI - Ephemeral VMs with persistent storage"
commands=$(printf '%s\n' "$help" | sed -n '/^Available Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[[ -n $commands ]] || fail "no commands in vorn --help"
for command in $commands; do
  [[ $command == help ]] && continue
  expect_contains "vorn.1 COMMANDS" "$vorn_page" "vorn-$command(1)"
done
for section in SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  expect_contains "vorn.1 sections" "$vorn_page" "$section"
done

run_page=$(render "$man1/vorn-run.1.gz")
no_man_warnings vorn-run.1
expect_contains "vorn-run.1 NAME" "$run_page" "vorn-run - Run a command or script in a VM"
expect_contains "vorn-run.1 SYNOPSIS" "$run_page" "vorn run [script] [flags]"
expect_contains "vorn-run.1 EXAMPLES" "$run_page" 'vorn run --ephemeral "echo hello world"'
run_help=$(env -i PATH=/usr/bin:/bin "$vorn" run --help)
options=$(printf '%s\n' "$run_help" | grep -oE '^ +(-[a-z], )?--[a-z-]+( [a-zA-Z]+)?' | sed 's/^ *//')
[[ $(wc -l <<<"$options") -ge 14 ]] || fail "fewer options than expected in vorn run --help: $options"
while IFS= read -r option; do
  # "-w, --workspace string" is rendered as it is shown in help.
  expect_contains "vorn-run.1 OPTIONS" "$run_page" "$option"
done <<<"$options"
while IFS= read -r line; do
  # The help text and default note of each option, on one line of the page.
  text=$(sed -E 's/^ +(-[a-z], )?--[a-z-]+( [a-zA-Z]+)? +//' <<<"$line")
  expect_contains "vorn-run.1 option text" "$(tr -s ' \t\n' ' ' <<<"$run_page")" "$text"
done < <(printf '%s\n' "$run_help" | grep -E '^ +(-[a-z], )?--[a-z-]+')

# --- the service, unpacked --------------------------------------------------
service_root=$work/service
dpkg-deb -x "$service_deb" "$service_root"
unit=$service_root/usr/lib/systemd/system/vorn-local.service
expect_equal "unit ExecStart" "ExecStart=/usr/bin/vorn-local serve --state /var/lib/vorn-local" \
  "$(grep '^ExecStart=' "$unit")"
env -i PATH=/usr/bin:/bin "$service_root/usr/bin/vorn-local" serve --help >"$work/serve.help" ||
  fail "vorn-local serve --help exited $?"
expect_contains "vorn-local serve --help" "$(cat "$work/serve.help")" "--state string"
serve_page=$(render "$service_root/usr/share/man/man1/vorn-local-serve.1.gz")
no_man_warnings vorn-local-serve.1
expect_contains "vorn-local-serve.1" "$serve_page" "--token-file string"
if [[ $serve_page == *"--clock-start"* || $serve_page == *"--status-hold-ms"* ]]; then
  fail "vorn-local-serve.1 shows a hidden option"
fi

if command -v systemd-analyze >/dev/null; then
  # In the unpacked root, so that the unit's program is the package's; the
  # system's units beside it give the targets it depends on, and MANPATH the
  # package's pages its Documentation= names.
  mkdir -p "$service_root/usr/local/lib/systemd/system"
  cp -a /usr/lib/systemd/system/. "$service_root/usr/local/lib/systemd/system/"
  if ! verify=$(MANPATH=$service_root/usr/share/man \
    systemd-analyze verify --root="$service_root" "$unit" 2>&1) || [[ -n $verify ]]; then
    fail "systemd-analyze verify: $verify"
  fi
else
  echo "SKIP: systemd-analyze is not installed: the unit is not verified"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
