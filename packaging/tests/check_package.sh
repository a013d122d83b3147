#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh made.
#
#   check_package.sh layout DEB_DIR SCRATCH INSTALL_DIR VERSION CLIENT_DIGEST_HEADER
#     unpacks the package in DEB_DIR into SCRATCH/root and checks what lies
#     where, the desktop entry, the helper's unit, the core digest the helper
#     and the client carry, the helper's installation against the packaged layout, that
#     the unpacked client renders its first frame offscreen and that its
#     autostart entry starts it.
#   check_package.sh lintian DEB_DIR
#     lintian finds no errors (its warnings are printed).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The one package in the folder.
debs=("$2"/talvane_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "not one talvane_*.deb in $2"
deb=${debs[0]}

if [ "$1" = lintian ]; then
  command -v lintian >/dev/null || { echo "lintian is not installed; skipped"; exit 0; }
  # lintian leaves a file of its own in the temporary folder: it gets one that goes.
  lintian_tmp=$(mktemp -d)
  trap 'rm -rf "$lintian_tmp"' EXIT
  TMPDIR="$lintian_tmp" lintian --info --fail-on error "$deb"
  exit 0
fi

[ "$1" = layout ] || fail "unknown check $1"
scratch=$3 dir=$4 version=$5 client_digest_header=$6
rel=${dir#/}
rm -rf "$scratch"
mkdir -p "$scratch"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# The control data: name, the project's version, the libraries' packages
# and the maintainer scripts.
[ "$(dpkg-deb -f "$deb" Package)" = talvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6core6 libssl3 qml6-module-qtquick-controls libarchive13 libgoogle-perftools4 libssh2-1 libbpf1 libisal2 \
    liblzo2-2 libzstd1 libsnappy1v5 libnghttp2-14 libnghttp3-3 libmaxminddb0 libmnl0 \
    libpcre2-8-0 pkexec; do
  [[ ", $depends" == *", $d"* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
for s in postinst prerm postrm; do
  [ -x "$scratch/control/$s" ] || fail "no maintainer script $s"
done
grep -q "daemon-reload" "$scratch/control/postinst" || fail "postinst does not reload systemd"
! grep -qE "(systemctl|deb-systemd-helper) +(--[a-z]+ +)*enable" "$scratch/control/postinst" ||
  fail "postinst enables the helper; the client does when it needs it"
grep -q "rm -rf /etc/talvane" "$scratch/control/postrm" || fail "purge leaves /etc/talvane"

# Nothing but the install folder and the system's own places.
tops=$(cd "$root" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$tops" = "./lib ./usr " ] || fail "top-level folders: $tops"
for p in Talvane TalvaneCore TalvaneHelperService TalvaneHelperInstall; do
  [ -f "$root/$rel/$p" ] && [ -x "$root/$rel/$p" ] || fail "no program $rel/$p"
done
# The Tailscale bridge beside the core, the very file the core was built to open.
bridge="$root/$rel/libtsbridge.so"
[ -s "$bridge" ] || fail "no Tailscale bridge $rel/libtsbridge.so"
grep -q "$(sha256sum "$bridge" | cut -d' ' -f1)" "$root/$rel/TalvaneCore" || fail "the core expects another Tailscale bridge"
data="$root/$rel/assets/data"
for f in GEOIP.ostreldb GEOIP.dat GEOSITE.dat ASN.mmdb ATTRIBUTION.json; do
  [ -s "$data/$f" ] || fail "no GEO file $rel/assets/data/$f"
done
# Every licence the attribution names lies beside it.
python3 - "$data" <<'EOF' || fail "a licence file named in ATTRIBUTION.json is missing"
import json, os, sys
data = sys.argv[1]
files = [f for d in json.load(open(os.path.join(data, "ATTRIBUTION.json")))["datasets"] for f in d["licenseFiles"]]
missing = [f for f in files if not os.path.isfile(os.path.join(data, f))]
assert files and not missing, missing
EOF
for f in usr/share/doc/talvane/copyright usr/share/doc/talvane/changelog.gz; do
  [ -s "$root/$f" ] || fail "no $f"
done

# The menu entry starts the installed client (the path the client also
# writes into its autostart entry) with an icon of the hicolor theme.
entry="$root/usr/share/applications/talvane.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=$dir/Talvane" ] || fail "desktop entry $exec_line"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -s "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no hicolor icon $icon"

# The unit starts the installed helper.
unit=lib/systemd/system/talvane-helper.service
grep -qx "ExecStart=$dir/TalvaneHelperService" "$root/$unit" || fail "the unit does not start $dir/TalvaneHelperService"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --recursive-errors=no --root="$root" "/$unit" || fail "systemd-analyze verify"
fi

# The installed core is the one the helper and the client were built for
# (the client's copy of the digest is no plain string in its program, so
# the header it was built with is read).
digest=$(sha256sum "$root/$rel/TalvaneCore" | cut -d' ' -f1)
grep -qa "$digest" "$root/$rel/TalvaneHelperService" || fail "the helper does not allow the installed core $digest"
grep -q "\"$digest\"" "$client_digest_header" || fail "the client expects another core than $digest"

# The client's helper installation (pkexec TalvaneHelperInstall) against the
# packaged layout: it writes the user and starts the unit, and leaves the
# package's program and unit alone.
bin="$scratch/bin"
mkdir -p "$bin"
printf '#!/bin/sh\necho "$*" >> %s/systemctl.log\n' "$scratch" > "$bin/systemctl"
chmod 755 "$bin/systemctl"
before=$(sha256sum "$root/$rel/TalvaneHelperService")
env -u PKEXEC_UID PATH="$bin:$PATH" TALVANE_INSTALL_ROOT="$root" "$root/$rel/TalvaneHelperInstall" \
  --helper="$root/$rel/TalvaneHelperService" --uid=4321 || fail "TalvaneHelperInstall"
[ "$(cat "$root/etc/talvane/helper.env")" = "TALVANE_HELPER_UID=4321" ] || fail "helper.env"
[ ! -e "$root/etc/systemd/system/talvane-helper.service" ] || fail "the install shadows the package's unit"
[ "$(sha256sum "$root/$rel/TalvaneHelperService")" = "$before" ] || fail "the install replaced the packaged helper"
[ "$(tr '\n' ';' < "$scratch/systemctl.log")" = \
  "daemon-reload;enable talvane-helper.service;start talvane-helper.service;" ] || fail "systemctl calls"

# The unpacked client starts and renders its first frame. Its private
# temporary folder goes with the scratch folder.
shot="$scratch/first-frame.png"
mkdir -p "$scratch/tmp"
TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=offscreen timeout 50 "$root/$rel/Talvane" --home "$scratch/home" --screenshot "$shot" \
  > "$scratch/client.log" 2>&1 || { cat "$scratch/client.log" >&2; fail "the unpacked client did not start"; }
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no first frame in $shot"

# With start-with-the-system on, the client's autostart entry starts the
# program it was started as: here the unpacked one.
python3 - "$scratch/home/shared_preferences.json" <<'EOF' || fail "cannot switch autostart on"
import json, sys
path = sys.argv[1]
prefs = json.load(open(path))
config = json.loads(prefs["talvane.config"])
config["appSettingProps"]["autoLaunch"] = True
prefs["talvane.config"] = json.dumps(config)
json.dump(prefs, open(path, "w"))
EOF
TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=offscreen timeout 50 "$root/$rel/Talvane" \
  --home "$scratch/home" --screenshot "$shot" > "$scratch/client.log" 2>&1 || { cat "$scratch/client.log" >&2; fail "second start"; }
autostart="$scratch/config/autostart/talvane.desktop"
desktop-file-validate "$autostart" || fail "desktop-file-validate on the autostart entry"
grep -qx "Exec=$root/$rel/Talvane" "$autostart" || fail "the autostart entry does not start $root/$rel/Talvane"
echo "package layout ok: $deb"
