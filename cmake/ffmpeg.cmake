# FFmpeg's libraries (Debian: libavformat-dev, libavcodec-dev, libavutil-dev),
# for the work that needs a real codec: splitting raw AAC data into frames
# and checking that a repaired copy plays. A build without them (the Windows
# cross build, where Debian ships no FFmpeg) leaves those features out.
#
# Defines VR_HAVE_FFMPEG and, when true, the imported targets vr::ffmpeg
# (the demuxer, the decoders and their utilities) and vr::avcodec (the
# decoders alone: what the AAC decoder's module needs, without the demuxer's
# libraries).
option(VR_WITH_FFMPEG "Use FFmpeg's libraries where a codec is needed" ON)
set(VR_HAVE_FFMPEG OFF)
if(VR_WITH_FFMPEG AND NOT (CMAKE_CROSSCOMPILING AND MINGW))
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(VR_FFMPEG QUIET IMPORTED_TARGET libavformat libavcodec libavutil)
    pkg_check_modules(VR_AVCODEC QUIET IMPORTED_TARGET libavcodec libavutil)
    if(VR_FFMPEG_FOUND AND VR_AVCODEC_FOUND)
      set(VR_HAVE_FFMPEG ON)
      add_library(vr::ffmpeg ALIAS PkgConfig::VR_FFMPEG)
      add_library(vr::avcodec ALIAS PkgConfig::VR_AVCODEC)
    endif()
  endif()
  if(NOT VR_HAVE_FFMPEG)
    message(WARNING "FFmpeg's libraries were not found: building without the features that need them "
                    "(scripts/install_deps.sh installs them)")
  endif()
endif()
