#!/usr/bin/env bash
# tools/packages.sh, the package step of the README's set-up commands, on the machines it cannot install
# on: every listed package has a check; with nothing missing it installs nothing; off Debian, and
# without root or sudo, it names exactly the missing packages, stops with status 1 and never calls
# apt-get.
#
#   packages_test.sh source-dir
set -euo pipefail
source=$(realpath "$1")
. "$(dirname "$0")/common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PATH of fake commands: apt-get, dpkg and sudo only where asked for; each call is logged.
fake_path() {
    local dir="$work/$1" tool
    shift
    mkdir -p "$dir"
    for tool in bash sed grep id env; do ln -sf "$(command -v "$tool")" "$dir/$tool"; done
    for tool in "$@"; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$dir/$tool"
        chmod +x "$dir/$tool"
    done
    echo "$dir"
}

# need_packages under a PATH, with cmake and sox missing and the user id given; prints status and stderr.
attempt() {
    local path=$1 uid=$2
    PATH="$path" UID_FOR_TEST="$uid" bash -c '
        . "$1/tools/packages.sh"
        package_present() { [ "$1" != cmake ] && [ "$1" != sox ]; }
        id() { echo "$UID_FOR_TEST"; }
        need_packages demo.sh g++ cmake sox' sh "$source" 2>&1 && echo "status 0" || echo "status $?"
}

# Every package of the lists has a check.
bash -c '. "$1/tools/packages.sh"
         for p in "${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WEB_PACKAGES[@]}"; do package_present "$p" 2>&1 | grep "no check" || true; done' \
    sh "$source" >"$work/unchecked"
[ ! -s "$work/unchecked" ] || fail "packages without a check: $(cat "$work/unchecked")"

# Off Debian: no apt-get.
got=$(attempt "$(fake_path plain)" 0)
[[ $got == *"demo.sh: missing: cmake sox."* && $got == *"status 1" ]] || fail "off Debian: $got"

# Debian, not root, no sudo.
got=$(attempt "$(fake_path nosudo apt-get dpkg)" 1000)
[[ $got == *"demo.sh: missing: cmake sox."* && $got == *"no sudo"* && $got == *"status 1" ]] ||
    fail "without root or sudo: $got"
[ ! -e "$work/calls" ] || fail "apt-get was called: $(cat "$work/calls")"

# Nothing missing: nothing installed.
got=$(PATH="$(fake_path debian apt-get dpkg)" bash -c '. "$1/tools/packages.sh"
      package_present() { true; }
      need_packages demo.sh g++ cmake sox' sh "$source" 2>&1 && echo "status 0" || echo "status $?")
[ "$got" = "status 0" ] && [ ! -e "$work/calls" ] || fail "with everything present: $got"

# Root on Debian: apt-get installs exactly the missing ones.
got=$(attempt "$(fake_path root apt-get dpkg)" 0)
grep -qx "apt-get install -y -qq --no-install-recommends cmake sox" "$work/calls" ||
    fail "as root: $got; calls: $(cat "$work/calls" 2>/dev/null)"
echo "PASSED: package step"
