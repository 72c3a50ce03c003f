# packages.sh: the Debian packages the project needs, in one place, and the step that installs the
# missing ones. Sourced by tools/run_demo.sh, tools/run_tests.sh and tools/web_build.sh, and by the
# developers' scripts that need more (timing, pictures, the fuzz run and the emulated and cross-compiled
# tests of CI), each for its own.
#
#   PROGRAM_PACKAGES  build the program and the demo generator
#   TEST_PACKAGES     build and run every test, none skipped for a missing tool; a new tool the tests
#                     use goes into this list and into package_present below
#   WEB_PACKAGES      build the web page (emscripten), serve it (python3) and test it in headless
#                     Chromium (chromium, and node with npm for the pinned puppeteer-core of tests/web)
#
# A package counts as present when what the project uses from it is there (a command, a header, the
# locale), however it got there, so the scripts also run where things were installed by other means.

PROGRAM_PACKAGES=(g++ make cmake)

# GoogleTest; sox and ffmpeg for the README's conversion recipes; groff and man for the manual page; the
# locales with a decimal comma for the gain reading; the LADSPA and LV2 headers and the LV2 hosts for the
# plugins; setfacl and setfattr for the ACLs and extended attributes a replaced output keeps.
TEST_PACKAGES=(libgtest-dev sox ffmpeg groff-base man-db locales ladspa-sdk lv2-dev lilv-utils sordi acl attr)

# Debian's emscripten compiles the web page's engine; its chromium runs the page's tests headless, driven
# by puppeteer-core from npm (tests/web/package-lock.json pins it; it uses this chromium and downloads no
# browser).
WEB_PACKAGES=(emscripten chromium nodejs npm python3)

# The studio hosts the plugin tests drive: jalv live on a JACK server (dummy backend), with jack-tools'
# player and recorder, Ardour headless through its Lua tools, and Audacity (its script pipe module
# included) on the X server Xvfb.
TEST_PACKAGES+=(jalv jackd2 jack-tools ardour audacity xvfb)

# The locale with a decimal comma that the tests switch to.
DECIMAL_COMMA_LOCALE=de_DE.UTF-8

has_header() { [ -f "/usr/include/$1" ] || [ -f "/usr/local/include/$1" ]; }

# True when what the project uses from the package is present.
package_present() {
    case $1 in
    g++) command -v c++ >/dev/null || command -v g++ >/dev/null || command -v clang++ >/dev/null ;;
    make | cmake | sox | ffmpeg | sordi) command -v "$1" >/dev/null ;;
    libgtest-dev) has_header gtest/gtest.h ;;
    groff-base) command -v groff >/dev/null ;;
    man-db) command -v man >/dev/null ;;
    locales) locale -a 2>/dev/null | grep -qiE '^(de_DE|fr_FR)\.utf-?8$' ;;
    ladspa-sdk) has_header ladspa.h ;;
    lv2-dev) has_header lv2/core/lv2.h ;;
    lilv-utils) command -v lv2info >/dev/null && command -v lv2apply >/dev/null ;;
    jalv) command -v jalv >/dev/null ;;
    jackd2) command -v jackd >/dev/null && command -v jack_connect >/dev/null && command -v jack_lsp >/dev/null ;;
    jack-tools) command -v jack-play >/dev/null && command -v jack-record >/dev/null ;;
    ardour) command -v ardour7-lua >/dev/null && command -v ardour7-export >/dev/null ;;
    audacity) command -v audacity >/dev/null && [ -f /usr/lib/audacity/modules/mod-script-pipe.so ] ;;
    xvfb) command -v Xvfb >/dev/null ;;
    acl) command -v setfacl >/dev/null ;;
    attr) command -v setfattr >/dev/null ;;
    hyperfine) command -v hyperfine >/dev/null ;;
    emscripten) command -v emcc >/dev/null && command -v emcmake >/dev/null ;;
    chromium) [ -x /usr/bin/chromium ] ;;
    nodejs) command -v node >/dev/null ;;
    npm | python3) command -v "$1" >/dev/null ;;
    gnuplot-nox) command -v gnuplot >/dev/null ;;
    qemu-user) command -v qemu-x86_64 >/dev/null && command -v qemu-aarch64 >/dev/null ;;
    g++-aarch64-linux-gnu) command -v aarch64-linux-gnu-g++ >/dev/null ;;
    googletest) [ -d /usr/src/googletest ] ;;
    clang) command -v clang++ >/dev/null ;;
    libclang-rt-dev) compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ;;
    *) echo "packages.sh: no check for $1" >&2; return 1 ;;
    esac
}

# need_packages WHO PACKAGE...: installs the missing packages with apt-get, as root or through sudo.
# Off Debian, or without root or sudo, it names what is missing and stops the calling script.
need_packages() {
    local who=$1 package
    shift
    local missing=()
    for package in "$@"; do
        package_present "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local what="${missing[*]}"
    [[ " $what " == *" locales "* ]] && what="$what (then the $DECIMAL_COMMA_LOCALE locale: enable it in /etc/locale.gen and run locale-gen)"
    if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
        echo "$who: missing: $what." >&2
        echo "$who: these are Debian's package names; install the same tools with this system's packages, then run $who again." >&2
        exit 1
    fi
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "$who: missing: $what." >&2
            echo "$who: installing them needs root, and there is no sudo: as root, run apt-get install ${missing[*]}, then run $who again." >&2
            exit 1
        fi
        as_root=(sudo)
    fi

    echo "$who: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null ||
        { echo "$who: could not install ${missing[*]} (see apt-get's message above)." >&2; exit 1; }

    if [[ " ${missing[*]} " == *" locales "* ]] && ! package_present locales; then
        "${as_root[@]}" sh -c "sed -i 's/^# *\\($DECIMAL_COMMA_LOCALE UTF-8\\)/\\1/' /etc/locale.gen &&
            { grep -q '^$DECIMAL_COMMA_LOCALE UTF-8' /etc/locale.gen || echo '$DECIMAL_COMMA_LOCALE UTF-8' >>/etc/locale.gen; } &&
            locale-gen >/dev/null" ||
            { echo "$who: could not generate the $DECIMAL_COMMA_LOCALE locale." >&2; exit 1; }
    fi
    for package in "${missing[@]}"; do
        package_present "$package" || { echo "$who: $package is installed but still not found." >&2; exit 1; }
    done
}
