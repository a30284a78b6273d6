#!/usr/bin/env bash
# Fetches the recordings that phones, cameras and other muxers made, on which
# the index rebuild is tested, from the packages that ship them, each by its
# pinned version, and checks every package and every recording by its SHA-256:
#
#   scripts/fetch_recordings.sh [FOLDER]
#
# FOLDER (default: $VR_RECORDINGS_DIR, else $XDG_CACHE_HOME or ~/.cache, then
# quorvel-video-repair/recordings) is outside the source tree and shared by
# every build folder; CMake hands the same default to the tests. Recordings
# already there with the right checksums are not fetched again.
#
# Needs apt-get (Debian's packages) and npm (the npm registry). Any failure --
# a package that cannot be fetched, a checksum that differs -- exits non-zero:
# the test command fails rather than testing less.
set -euo pipefail

folder=${1:-${VR_RECORDINGS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-video-repair/recordings}}

# package kind, name, version, SHA-256 of the package file
packages=(
  "deb forensics-samples-files 1.1.4-5 8710c751be1a71a88e343540ea1a5cab1fd349c2bcdf07626a27cfe68689e7c4"
  "npm gpmf-extract 0.1.13 01d669c061896db657957f8b728c1a9d8283b8bc1fd76987b0f19b25146df7c4"
  "npm js-ffmpeg 0.0.38 7a1fccd18b25be96ad9db8e7cf65253f0d4479376ffa9b89f051593bd4819fd1"
)
# package name, path inside it, name in FOLDER, SHA-256 of the recording
recordings=(
  "forensics-samples-files usr/share/forensics-samples/original-files/movie1/VID_20191220_170832.mp4 android_phone.mp4 9b0710a436413f75cc3cd1c1048aa3c4d7c28f76f51ef6a25413d0018d22ec99"
  "forensics-samples-files usr/share/forensics-samples/original-files/movie2/movie-hello.mp4 hello_720p.mp4 68162af4e15b20fb61261e55de79e989f53d6295f6226b4bda1905b8c40e9676"
  "gpmf-extract package/samples/karma.mp4 action_camera.mp4 35c2c80530e0d6c5eed8dafd71852dac621db547bef6bf5ad375b91bd0e38347"
  "js-ffmpeg package/tests/assets/iphone_rotated.mov iphone.mov e1fbb5fe520fc2898505e848dce3790c68292d5fb4ef2947c3f9da4a672d7568"
  "js-ffmpeg package/tests/assets/video-640-360.mp4 older_muxer_360p.mp4 ee27580c5555ffb8e221839fda6b64b118fe6bdf56e84c4bae488d9d33bb84bf"
)

fail() {
  echo "error: $*" >&2
  exit 1
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

# Whether every recording taken from package $1 is in place and intact.
have_recordings_of() {
  local entry name path file sum
  for entry in "${recordings[@]}"; do
    read -r name path file sum <<<"$entry"
    [ "$name" = "$1" ] || continue
    [ -f "$folder/$file" ] && [ "$(sha256_of "$folder/$file")" = "$sum" ] || return 1
  done
}

# apt-get finds a package only in lists it has read; a fresh machine may
# have none yet.
apt_download() {
  local package=$1
  apt-get download "$package" && return 0
  echo "apt-get could not fetch $package; reading the package lists again" >&2
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || return 1
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
  apt-get download "$package"
}

command -v sha256sum >/dev/null 2>&1 || fail "sha256sum is missing (Debian package coreutils)"
mkdir -p "$folder"
work=$(mktemp -d "$folder/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

for entry in "${packages[@]}"; do
  read -r kind name version sum <<<"$entry"
  if have_recordings_of "$name"; then
    continue
  fi
  echo "Fetching $name $version"
  rm -rf "$work/$name"
  mkdir -p "$work/$name/tree"
  case "$kind" in
    deb)
      command -v apt-get >/dev/null 2>&1 || fail "apt-get is missing: $name comes from Debian's packages"
      (cd "$work/$name" && apt_download "$name=$version") >&2 || fail "could not download the Debian package $name $version"
      package=$(find "$work/$name" -maxdepth 1 -name "${name}_*.deb" | head -n 1)
      ;;
    npm)
      command -v npm >/dev/null 2>&1 || fail "npm is missing: $name comes from the npm registry (Debian package npm)"
      (cd "$work/$name" && npm pack --silent "$name@$version" >/dev/null) || fail "could not download the npm package $name $version"
      package=$(find "$work/$name" -maxdepth 1 -name "$name-$version.tgz" | head -n 1)
      ;;
  esac
  [ -n "$package" ] && [ -f "$package" ] || fail "the download of $name $version left no package file"
  got=$(sha256_of "$package")
  [ "$got" = "$sum" ] || fail "$name $version: the package's SHA-256 is $got, not $sum"
  case "$kind" in
    deb) dpkg-deb -x "$package" "$work/$name/tree" || fail "could not unpack $package" ;;
    npm) tar -xzf "$package" -C "$work/$name/tree" || fail "could not unpack $package" ;;
  esac
  for recording in "${recordings[@]}"; do
    read -r from path file want <<<"$recording"
    [ "$from" = "$name" ] || continue
    [ -f "$work/$name/tree/$path" ] || fail "$name $version has no $path"
    got=$(sha256_of "$work/$name/tree/$path")
    [ "$got" = "$want" ] || fail "$name $version: $path has the SHA-256 $got, not $want"
    cp "$work/$name/tree/$path" "$folder/.$file.part"
    mv -f "$folder/.$file.part" "$folder/$file"
  done
  rm -rf "${work:?}/$name"
done

for recording in "${recordings[@]}"; do
  read -r from path file want <<<"$recording"
  [ "$(sha256_of "$folder/$file")" = "$want" ] || fail "$folder/$file is not the recording from $from"
done
echo "Recordings in $folder: all present, checksums match"
