#!/usr/bin/env bash
# The index rebuild's benchmark: a lost-index recording of about 4 GiB
# (H.264 + AAC, and video only) rebuilt by video_repair_cli --reference,
# measured side by side with a plain read of the same file (warm cache) in
# the same run. Prints the medians, their ratio and the rebuild's peak
# resident memory.
#
#   scripts/bench_rebuild.sh [--runs N] [--work-dir DIR] [--gib G]
#
# The input is one minute of 1280x720 video encoded by ffmpeg, its media data
# repeated until the file holds G GiB (default 4), with no index; the
# reference is a short recording made with the same settings. Needs ffmpeg,
# python3, GNU time and about 2 x G GiB free in DIR (default build-bench/).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
work=build-bench
gib=4
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --work-dir) work=$2; shift 2 ;;
    --gib) gib=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--work-dir DIR] [--gib G]" >&2; exit 64 ;;
  esac
done
mkdir -p "$work"
cli=${VR_CLI:-build-bench/cli/video_repair_cli}
if [ ! -x "$cli" ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON -DVR_BUILD_TESTS=OFF -DVR_BUILD_APP=OFF >/dev/null
  cmake --build build-bench -j "$(nproc)" --target video_repair_cli >/dev/null
fi
tmp=$(mktemp -d "$work/rebuild_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

encode() {  # encode OUT SECONDS AUDIO(yes/no)
  local audio=()
  [ "$3" = yes ] && audio=(-f lavfi -i "sine=frequency=440:sample_rate=48000" -c:a aac -b:a 192k -ac 2)
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" "${audio[@]:0:4}" -t "$2" \
    -c:v libx264 -preset veryfast -b:v 20M -bf 3 "${audio[@]:4}" "$1"
}

# The victim: ftyp, free, then an mdat of size 0 holding the media data
# repeated to the wanted size.
make_victim() {  # make_victim SOURCE OUT
  python3 - "$1" "$2" "$gib" <<'PY'
import struct, sys
src, out, gib = sys.argv[1], sys.argv[2], float(sys.argv[3])
b = open(src, 'rb').read()
p, boxes = 0, {}
while p < len(b):
    size, kind = struct.unpack('>I4s', b[p:p + 8])
    boxes[kind] = (p, size)
    p += size
o, s = boxes[b'mdat']
head, payload = b[:o], b[o + 8:o + s]
want = int(gib * (1 << 30))
with open(out, 'wb') as f:
    f.write(head + struct.pack('>I4s', 0, b'mdat'))
    written = len(head) + 8
    while written + len(payload) <= want:
        f.write(payload)
        written += len(payload)
PY
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

bench() {  # bench NAME AUDIO
  encode "$tmp/$1_ref.mp4" 3 "$2"
  encode "$tmp/$1_src.mp4" 60 "$2"
  make_victim "$tmp/$1_src.mp4" "$tmp/$1_victim.mp4"
  local size reads=() rebuilds=() mem=0
  size=$(stat -c %s "$tmp/$1_victim.mp4")
  cat "$tmp/$1_victim.mp4" >/dev/null  # warm the cache
  for _ in $(seq "$runs"); do
    local t0 t1 t2
    t0=$(date +%s.%N)
    cat "$tmp/$1_victim.mp4" >/dev/null
    t1=$(date +%s.%N)
    /usr/bin/time -f %M -o "$tmp/mem" "$cli" --reference "$tmp/$1_ref.mp4" "$tmp/$1_victim.mp4" "$tmp/$1_out.mp4" >"$tmp/notes"
    t2=$(date +%s.%N)
    reads+=("$(echo "$t1 - $t0" | bc)")
    rebuilds+=("$(echo "$t2 - $t1" | bc)")
    mem=$(cat "$tmp/mem")
    rm -f "$tmp/$1_out.mp4"
  done
  local r w
  r=$(printf '%s\n' "${reads[@]}" | median)
  w=$(printf '%s\n' "${rebuilds[@]}" | median)
  echo "$1: $(numfmt --to=iec "$size") -- plain read ${r}s, rebuild ${w}s, ratio $(echo "scale=2; $w / $r" | bc)x," \
       "peak memory $((mem / 1024)) MiB (medians of $runs)"
  grep -E "Recovered" "$tmp/notes" || true
  rm -f "$tmp/$1_victim.mp4"
}

bench h264_aac yes
bench video_only no
