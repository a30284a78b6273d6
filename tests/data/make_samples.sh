#!/bin/sh
# Regenerates the sample recordings in this folder from ffmpeg's built-in test
# sources (nothing is downloaded). The commands are the ones listed in README.md.
# Each file is short, small and made with bit-exact flags and fixed seeds, so the
# same ffmpeg build gives the same bytes on every run.
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
# Output options shared by every sample: no encoder or muxer version strings,
# no copied metadata, one encoder thread (thread count changes x264's output).
EXACT="-fflags +bitexact -flags +bitexact -map_metadata -1 -threads 1"

# MP4 as most cameras write it: one large mdat, the index (moov) at the end.
# Larger than the others on purpose: its media runs well past the first 150 KiB.
$FF -f lavfi -i "testsrc2=size=320x240:rate=15:duration=6" \
    -f lavfi -i "sine=frequency=440:beep_factor=4:sample_rate=22050:duration=6" \
    -c:v libx264 -preset veryfast -b:v 224k -g 15 -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1 $EXACT moov_at_end.mp4

# The same kind of recording with the index moved to the front (+faststart).
$FF -f lavfi -i "testsrc=size=160x120:rate=15:duration=4" \
    -f lavfi -i "anoisesrc=color=pink:seed=7:amplitude=0.3:sample_rate=22050:duration=4" \
    -c:v libx264 -preset veryfast -b:v 96k -g 15 -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1 -movflags +faststart $EXACT moov_at_front.mp4

# QuickTime movie (MPEG-4 Part 2 video, AAC audio).
$FF -f lavfi -i "smptebars=size=160x120:rate=15:duration=4" \
    -f lavfi -i "sine=frequency=660:sample_rate=22050:duration=4" \
    -c:v mpeg4 -q:v 8 -g 15 -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1 $EXACT quicktime.mov

# iTunes-style M4V (the ipod muxer): H.264 and AAC.
$FF -f lavfi -i "testsrc2=size=160x120:rate=15:duration=4" \
    -f lavfi -i "sine=frequency=330:sample_rate=22050:duration=4" \
    -c:v libx264 -preset veryfast -b:v 96k -g 15 -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1 -f ipod $EXACT itunes.m4v

# 3GPP phone recording: H.263 at QCIF and AAC (Debian's ffmpeg has no AMR encoder).
$FF -f lavfi -i "smptebars=size=176x144:rate=15:duration=4" \
    -f lavfi -i "anoisesrc=color=white:seed=11:amplitude=0.2:sample_rate=16000:duration=4" \
    -c:v h263 -q:v 10 -g 15 -pix_fmt yuv420p \
    -c:a aac -b:a 24k -ac 1 -ar 16000 $EXACT phone.3gp

# Fragmented MP4: an empty moov up front, then one moof/mdat pair per keyframe.
$FF -f lavfi -i "testsrc=size=160x120:rate=15:duration=4" \
    -f lavfi -i "sine=frequency=550:sample_rate=22050:duration=4" \
    -c:v libx264 -preset veryfast -b:v 96k -g 10 -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1 -movflags frag_keyframe+empty_moov $EXACT fragmented.mp4
