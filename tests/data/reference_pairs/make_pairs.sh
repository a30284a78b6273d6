#!/bin/sh
# Regenerates the reference/victim pairs in this folder from ffmpeg's built-in
# test sources (nothing is downloaded). The commands are the ones listed in
# README.md. Each pair is one profile: a short reference recording and a longer
# victim with other content but the same encoder settings, the way two clips
# from one camera differ. The tests cut the victim's index away and rebuild it
# from the reference.
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
# No encoder or muxer version strings, no copied metadata, one encoder thread
# (the thread count changes the encoders' output).
EXACT="-fflags +bitexact -flags +bitexact -map_metadata -1 -threads 1"
# x265 runs its own thread pools and writes its version into the stream
# unless told otherwise; a closed group of pictures like the other profiles.
X265="pools=none:frame-threads=1:lookahead-slices=0:info=0:open-gop=0:log-level=error"

# pair PROFILE EXT REF_VIDEO REF_AUDIO VICTIM_VIDEO VICTIM_AUDIO ENCODER_OPTIONS...
# The sources are lavfi graphs; an empty audio graph makes a video-only pair.
pair() {
    profile=$1 ext=$2 ref_v=$3 ref_a=$4 vic_v=$5 vic_a=$6
    shift 6
    for role in reference victim; do
        if [ "$role" = reference ]; then v=$ref_v a=$ref_a; else v=$vic_v a=$vic_a; fi
        if [ -n "$a" ]; then
            # shellcheck disable=SC2086
            $FF -f lavfi -i "$v" -f lavfi -i "$a" "$@" $EXACT "${profile}_${role}.${ext}"
        else
            # shellcheck disable=SC2086
            $FF -f lavfi -i "$v" "$@" $EXACT "${profile}_${role}.${ext}"
        fi
    done
}

# reference_only NAME EXT VIDEO AUDIO ENCODER_OPTIONS...
# A reference alone, NAME_reference.EXT: a healthy recording that does not
# fit a pair's victim.
reference_only() {
    name=$1 ext=$2 v=$3 a=$4
    shift 4
    # shellcheck disable=SC2086
    $FF -f lavfi -i "$v" -f lavfi -i "$a" "$@" $EXACT "${name}_reference.${ext}"
}

# H.264 High with B-frames, AAC stereo: the common phone and camera recording.
pair h264_high_aac_stereo mp4 \
    "testsrc2=size=192x128:rate=25:duration=1.6" \
    "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t):sample_rate=44100:duration=1.6" \
    "mandelbrot=size=192x128:rate=25,trim=duration=6" \
    "aevalsrc=0.4*sin(330*2*PI*t)*sin(3*PI*t)|0.3*sin(660*2*PI*t):sample_rate=44100:duration=6" \
    -c:v libx264 -preset veryfast -profile:v high -bf 2 -g 25 -b:v 160k -pix_fmt yuv420p \
    -c:a aac -b:a 64k -ac 2

# H.264 Baseline (no B-frames), AAC mono: dashboard and security cameras.
pair h264_baseline_aac_mono mp4 \
    "smptebars=size=176x144:rate=15:duration=2" \
    "sine=frequency=440:sample_rate=32000:duration=2" \
    "testsrc=size=176x144:rate=15:duration=7" \
    "anoisesrc=color=pink:seed=5:amplitude=0.3:sample_rate=32000:duration=7" \
    -c:v libx264 -preset veryfast -profile:v baseline -g 15 -b:v 96k -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1

# HEVC with B-frames (hvc1), AAC stereo.
pair hevc_aac mp4 \
    "testsrc2=size=192x128:rate=24:duration=1.5" \
    "sine=frequency=660:sample_rate=48000:duration=1.5" \
    "rgbtestsrc=size=192x128:rate=24,noise=alls=30:allf=t+u:all_seed=9,trim=duration=5" \
    "anoisesrc=color=brown:seed=3:amplitude=0.4:sample_rate=48000:duration=5" \
    -c:v libx265 -preset veryfast -x265-params "$X265" -g 24 -b:v 160k -tag:v hvc1 -pix_fmt yuv420p \
    -c:a aac -b:a 64k -ac 2

# QuickTime with uncompressed audio in two tracks: little-endian stereo
# ('sowt') and big-endian mono ('twos'), as recorders and editors write.
pair mov_pcm mov \
    "smptehdbars=size=160x96:rate=25:duration=1" \
    "sine=frequency=500:sample_rate=8000:duration=1" \
    "testsrc2=size=160x96:rate=25:duration=4" \
    "anoisesrc=color=white:seed=13:amplitude=0.2:sample_rate=8000:duration=4" \
    -filter_complex "[1:a]asplit[st][mo];[st]aformat=channel_layouts=stereo[st2]" \
    -map 0:v -map "[st2]" -map "[mo]" \
    -c:v libx264 -preset veryfast -profile:v main -g 25 -b:v 96k -pix_fmt yuv420p \
    -c:a:0 pcm_s16le -c:a:1 pcm_s16be

# Video only, H.264 Main with B-frames and a longer group of pictures.
pair video_only mp4 \
    "testsrc=size=192x128:rate=30:duration=1.5" "" \
    "testsrc2=size=192x128:rate=30:duration=8" "" \
    -c:v libx264 -preset veryfast -profile:v main -bf 3 -g 60 -b:v 160k -pix_fmt yuv420p

# Variable frame rate: frames 4 to 7 of every 12 are dropped and the rest
# keep their time stamps, so frame durations alternate between 1/30 s and
# 5/30 s, as screen recorders and phones in low light write them.
pair vfr_h264_aac mp4 \
    "testsrc2=size=192x128:rate=30:duration=1.5,select='not(between(mod(n\,12)\,4\,7))'" \
    "sine=frequency=880:sample_rate=44100:duration=1.5" \
    "mandelbrot=size=192x128:rate=30,trim=duration=6,select='not(between(mod(n\,12)\,4\,7))'" \
    "sine=frequency=220:beep_factor=3:sample_rate=44100:duration=6" \
    -fps_mode vfr -c:v libx264 -preset veryfast -profile:v high -bf 2 -g 30 -b:v 160k -pix_fmt yuv420p \
    -c:a aac -b:a 48k -ac 2

# Two AAC tracks of one configuration, as a camera records a stereo
# microphone and a stereo line input: the muxer writes the two tracks' frames
# in turn between the pictures (one or two of each, 1.44 per picture), and
# only their order tells them apart.
pair two_aac_stereo mp4 \
    "testsrc2=size=160x96:rate=30:duration=1.2" \
    "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t)|0.5*sin(660*2*PI*t)|0.5*sin(770*2*PI*t):sample_rate=44100:duration=1.2" \
    "testsrc=size=160x96:rate=30:duration=4" \
    "aevalsrc=0.4*sin(330*2*PI*t)*sin(3*PI*t)|0.3*sin(660*2*PI*t)|0.2*sin(990*2*PI*t)|0.3*sin(220*2*PI*t)*sin(5*PI*t):sample_rate=44100:duration=4" \
    -filter_complex "[1:a]asplit[x][y];[x]pan=stereo|c0=c0|c1=c1[a0];[y]pan=stereo|c0=c2|c1=c3[a1]" \
    -map 0:v -map "[a0]" -map "[a1]" \
    -c:v libx264 -preset veryfast -profile:v high -bf 2 -g 30 -b:v 96k -pix_fmt yuv420p \
    -c:a aac -b:a 48k

# AAC stereo beside AAC mono (a camera's microphone and a commentary track),
# at different bit rates.
pair aac_stereo_mono mp4 \
    "smptebars=size=160x96:rate=30:duration=1.2" \
    "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t)|0.5*sin(880*2*PI*t):sample_rate=48000:duration=1.2" \
    "mandelbrot=size=160x96:rate=30,trim=duration=4" \
    "anoisesrc=color=pink:seed=7:amplitude=0.3:sample_rate=48000:duration=4,aeval=val(0)|0.5*val(0)|0.7*sin(440*2*PI*t):channel_layout=3c" \
    -filter_complex "[1:a]asplit[x][y];[x]pan=stereo|c0=c0|c1=c1[a0];[y]pan=mono|c0=c2[a1]" \
    -map 0:v -map "[a0]" -map "[a1]" \
    -c:v libx264 -preset veryfast -profile:v main -bf 1 -g 30 -b:v 96k -pix_fmt yuv420p \
    -c:a:0 aac -b:a:0 64k -c:a:1 aac -b:a:1 32k

# QuickTime with 16-bit PCM at 96,000 Hz, as audio recorders write it: a
# sample rate above 65,535 Hz does not fit the classic sound description,
# so the muxer writes the version 2 one, 'lpcm'.
pair mov_lpcm mov \
    "smptehdbars=size=160x96:rate=24:duration=0.4" \
    "sine=frequency=500:sample_rate=96000:duration=0.4" \
    "testsrc2=size=160x96:rate=24:duration=1.0" \
    "anoisesrc=color=white:seed=13:amplitude=0.2:sample_rate=96000:duration=1.0" \
    -c:v libx264 -preset veryfast -profile:v main -g 6 -b:v 96k -pix_fmt yuv420p \
    -c:a pcm_s16le

# QuickTime from a 720p camera: H.264 Main with B-frames at 25 fps beside
# 16-bit little-endian PCM at 48 kHz in stereo ('sowt'), chunked as ffmpeg
# chunks them (three pictures, then 1,024 or 2,048 frames of sound). The
# sound is quiet and silent by turns, as a room is: such PCM is full of the
# zero bytes with which an H.264 NAL unit begins. Short and at a low bit rate
# to stay small; the picture size and the layout are what count.
pair mov_h264_pcm_720p mov \
    "testsrc2=size=1280x720:rate=25:duration=0.4" \
    "aevalsrc=0.03*sin(500*2*PI*t)|0.02*sin(700*2*PI*t):sample_rate=48000:duration=0.4" \
    "mandelbrot=size=1280x720:rate=25,trim=duration=1.2" \
    "aevalsrc=0.02*sin(330*2*PI*t)*gt(mod(t\,0.4)\,0.2)|0.01*sin(660*2*PI*t)*gt(mod(t\,0.4)\,0.2):sample_rate=48000:duration=1.2" \
    -c:v libx264 -preset veryfast -profile:v main -bf 2 -g 10 -b:v 150k -pix_fmt yuv420p \
    -c:a pcm_s16le

# A second video track beside the main one, as cameras write a small
# preview stream: H.264 at 96x64 whose own parameter sets (SPS and PPS id 1)
# tell its pictures from the main video's; the muxer writes one of them
# between every two pictures of the main video, before or after the sound.
pair second_video_track mp4 \
    "testsrc2=size=160x96:rate=25:duration=1" \
    "sine=frequency=440:sample_rate=32000:duration=1" \
    "mandelbrot=size=160x96:rate=25,trim=duration=3" \
    "anoisesrc=color=pink:seed=5:amplitude=0.3:sample_rate=32000:duration=3" \
    -filter_complex "[0:v]split[m][s];[s]scale=96:64[p]" -map "[m]" -map 1:a -map "[p]" \
    -c:v libx264 -preset veryfast -profile:v main -g 25 -b:v 96k -pix_fmt yuv420p -x264-params:v:1 sps-id=1 \
    -c:a aac -b:a 32k -ac 1

# Healthy recordings that do not fit h264_high_aac_stereo's victim (H.264
# High, 192x128, B-frames, AAC stereo at 44.1 kHz), each in one respect.
# The same settings at another picture size.
reference_only misfit_320x240 mp4 \
    "testsrc2=size=320x240:rate=25:duration=1" \
    "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t):sample_rate=44100:duration=1" \
    -c:v libx264 -preset veryfast -profile:v high -bf 2 -g 25 -b:v 160k -pix_fmt yuv420p \
    -c:a aac -b:a 64k -ac 2
# H.264 Main: the same picture size, but no 8x8 transform.
reference_only misfit_main_profile mp4 \
    "testsrc2=size=192x128:rate=25:duration=1" \
    "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t):sample_rate=44100:duration=1" \
    -c:v libx264 -preset veryfast -profile:v main -bf 2 -g 25 -b:v 160k -pix_fmt yuv420p \
    -c:a aac -b:a 64k -ac 2
# Another camera's settings: H.264 High at the same size, but no B-frames
# and one reference picture, so picture order count type 2 (the slice
# headers carry no picture order count), as phones write.
reference_only misfit_other_camera mp4 \
    "testsrc=size=192x128:rate=25:duration=1" \
    "sine=frequency=300:sample_rate=44100:duration=1" \
    -c:v libx264 -preset veryfast -profile:v high -bf 0 -refs 1 -g 60 -b:v 160k -pix_fmt yuv420p \
    -c:a aac -b:a 64k -ac 2
# second_video_track's settings, but the second video track's parameter
# sets have the main video's ids (0), as ffmpeg writes them by default: its
# pictures read as the main video's.
reference_only second_video_same_ids mp4 \
    "testsrc2=size=160x96:rate=25:duration=1" \
    "sine=frequency=440:sample_rate=32000:duration=1" \
    -filter_complex "[0:v]split[m][s];[s]scale=96:64[p]" -map "[m]" -map 1:a -map "[p]" \
    -c:v libx264 -preset veryfast -profile:v main -g 25 -b:v 96k -pix_fmt yuv420p \
    -c:a aac -b:a 32k -ac 1
