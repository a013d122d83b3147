#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-context1.81-dev
  libssl-dev libfmt-dev libyaml-cpp-dev nlohmann-json3-dev
  liblmdb-dev libpcre2-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dante-server microsocks tinyproxy squid stunnel4 openssl
  libclang-rt-14-dev
  curl iproute2 iptables
  dnsmasq unbound dnsutils dnsperf nginx haproxy age
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qt6-svg-dev qcoro-qt6-dev libqt6sql6-sqlite
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qttest qt6-qpa-plugins
  libsqlite3-dev sqlite3 fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji xvfb
  libmaxminddb-dev mmdb-bin protobuf-compiler p7zip-full ngtcp2-client libzstd-dev publicsuffix
  opencc v2ray trojan
  libnghttp2-dev nghttp2-server nghttp2-proxy python3-websockets knot-dnsutils python3-grpcio python3-protobuf
  v2ray trojan
  golang-go golang-github-xtaci-smux-dev golang-github-hashicorp-yamux-dev
  tshark
  qml6-module-qtquick-shapes qml6-module-qt5compat-graphicaleffects libqt6svg6 xauth libgl1-mesa-dri
  libsodium-dev shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin libcrypto++-dev b3sum libqrencode-dev libjemalloc-dev
  libmnl-dev iperf3 socat iputils-ping clang lld libbpf-dev clang-tools-14
  libgoogle-perftools-dev
  libssh2-1-dev openssh-server dropbear-bin
  libmd4c-dev libmd4c-html0-dev
  wireguard-go wireguard-tools
  kcptun libisal-dev libsnappy-dev
  nftables vde-switch vde-wirefilter
  ngtcp2-server libnghttp3-dev
  openvpn liblzo2-dev
  gmt gmt-gshhg-low gmt-dcw
  qml6-module-qtwebengine qml6-module-qtwebchannel qml6-module-qtquick-dialogs qml6-module-qtwebengine-controlsdelegates
  qml6-module-qt-labs-folderlistmodel python3-emoji
  gsettings-desktop-schemas libglib2.0-bin python3-dbusmock dbus-daemon dconf-service dconf-gsettings-backend
  desktop-file-utils lintian
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  xdg-desktop-portal xdg-desktop-portal-gtk
  chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# TalvaneHelperService listens on fixed loopback ports inside the kernel's
# ephemeral range; reserve them so that no outgoing connection (or one left in
# TIME_WAIT) takes them first.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ -w "$reserved" ] || [ -n "$SUDO" ]; then
  current="$(cat "$reserved" 2>/dev/null || true)"
  for port in 49890 50090 50190 50290 50390; do
    case ",$current," in *",$port,"*) ;; *) current="${current:+$current,}$port" ;; esac
  done
  echo "$current" | $SUDO tee "$reserved" > /dev/null 2>&1 || echo "setup: could not reserve the helper's ports"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
# The package lists are fetched only when something is to be installed.
apt_install() {
  if [ -z "${apt_updated:-}" ]; then
    $SUDO apt-get update -q
    apt_updated=1
  fi
  $SUDO apt-get install -y -q --no-install-recommends "$@"
}
if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
else
  apt_install "${missing[@]}"
fi

# The open address-range data the client's GEO files are made from at build
# time (tools/geoconv): npm packages pinned by the lock file, installed into
# an untracked folder once; later builds need no network.
root="$(cd "$(dirname "$0")/.." && pwd)"
geo_lock="$root/tools/geoconv/npm/package-lock.json"
geo_dir="$root/third_party_data/geo"
if ! cmp -s "$geo_lock" "$geo_dir/installed.lock"; then
  command -v npm > /dev/null || apt_install npm
  rm -rf "$geo_dir"
  mkdir -p "$geo_dir"
  cp "$root/tools/geoconv/npm/package.json" "$geo_lock" "$geo_dir/"
  (cd "$geo_dir" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$geo_lock" "$geo_dir/installed.lock"
fi

# Independent AEZ and Deoxys-II implementations that the Shadowsocks tests
# run under node as the other end (testsupport/npm), installed the same way.
peers_lock="$root/testsupport/npm/package-lock.json"
peers_dir="$root/third_party_data/aead-peers"
if ! cmp -s "$peers_lock" "$peers_dir/installed.lock"; then
  command -v npm > /dev/null || apt_install npm
  rm -rf "$peers_dir"
  mkdir -p "$peers_dir"
  cp "$root/testsupport/npm/package.json" "$peers_lock" "$peers_dir/"
  (cd "$peers_dir" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$peers_lock" "$peers_dir/installed.lock"
fi

# The tailnet tests' peers (Headscale, derper, tailscaled and its command
# line), Go programs from the module proxy listed in
# testsupport/tailnet_peers.txt: built once per machine into a cache outside
# the tree, one folder per name and version, so a fresh clone finds them.
peers_cache="${TALVANE_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvane-peers}"
# The Go the bridge's go.mod names (Debian's is older): fetched once into
# Go's module cache, where the build looks for it too, and first on PATH for
# the peers.
go_cmd="$("$root/scripts/go_toolchain.sh")"
export PATH="$(dirname "$go_cmd"):$PATH"
while read -r name module version toolchain pkgs; do
  case "$name" in '' | '#'*) continue ;; esac
  bin="$peers_cache/$name-$version/bin"
  present=1
  for p in $pkgs; do [ -x "$bin/$(basename "$p")" ] || present=0; done
  [ "$present" -eq 1 ] && continue
  command -v go > /dev/null || { echo "setup: Go is needed to build the tailnet test peers" >&2; exit 1; }
  echo "setup: building $name $version into $bin"
  staging="$peers_cache/.staging-$name-$version-$$"
  rm -rf "$staging"
  mkdir -p "$staging"
  targets=()
  tools=()
  for p in $pkgs; do
    targets+=("$module/$p")
    tools+=("-tool=$module/$p")
  done
  # A throw-away module that requires the peer's and builds its commands:
  # "go install module@version" also asks the proxy for the module's list
  # of versions, which it refuses. The dependencies are those of the peer's
  # own go.mod. Four compile jobs, as for the rest of the build on this
  # shared machine.
  if ! (cd "$staging" && export GOTOOLCHAIN="$toolchain" GOFLAGS="${GOFLAGS:-} -trimpath" &&
        go mod init talvane.test/peers > /dev/null 2>&1 && go mod edit -require="$module@$version" "${tools[@]}" &&
        go mod tidy > /dev/null && mkdir bin && go build -p 4 -o bin/ "${targets[@]}"); then
    rm -rf "$staging"
    echo "setup: could not build $name $version" >&2
    exit 1
  fi
  rm -rf "$peers_cache/$name-$version"
  mkdir -p "$peers_cache/$name-$version"
  mv "$staging/bin" "$bin"
  rm -rf "$staging"
done < "$root/testsupport/tailnet_peers.txt"
