# The third-party libraries the Linux build decodes and converts pictures with, looked up once for
# the whole tree as imported targets:
#   krvn::libavcodec  libavcodec, libavutil: the emulated board's decode engine
#   krvn::libav       libavformat, libavcodec, libavutil: the tools' media source, the clip
#                     generator and the source's fuzz target
#   krvn::libyuv      libyuv: the emulated board's picture layout, the tools' plane moves and the
#                     picture copy benchmark
# Each is optional here: a folder that cannot do without one says so with krvn_require(). The
# Windows build links none of them (its board decodes through a native board server).
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KRVN_LIBAVCODEC QUIET IMPORTED_TARGET libavcodec libavutil)
    pkg_check_modules(KRVN_LIBAV QUIET IMPORTED_TARGET libavformat libavcodec libavutil)
  endif()
  if(KRVN_LIBAVCODEC_FOUND)
    add_library(krvn::libavcodec INTERFACE IMPORTED)
    target_link_libraries(krvn::libavcodec INTERFACE PkgConfig::KRVN_LIBAVCODEC)
  endif()
  if(KRVN_LIBAV_FOUND)
    add_library(krvn::libav INTERFACE IMPORTED)
    target_link_libraries(krvn::libav INTERFACE PkgConfig::KRVN_LIBAV)
  endif()

  find_path(KRVN_YUV_INCLUDE_DIR libyuv.h)
  find_library(KRVN_YUV_LIBRARY yuv)
  if(KRVN_YUV_INCLUDE_DIR AND KRVN_YUV_LIBRARY)
    # An imported target's headers come in as system headers, outside our warnings.
    add_library(krvn::libyuv UNKNOWN IMPORTED)
    set_target_properties(krvn::libyuv PROPERTIES IMPORTED_LOCATION "${KRVN_YUV_LIBRARY}"
                          INTERFACE_INCLUDE_DIRECTORIES "${KRVN_YUV_INCLUDE_DIR}")
  endif()
endif()

# krvn_require(TARGET WHO): stops the configuration when TARGET, one of the libraries above, was
# not found, saying WHO needs it.
function(krvn_require target who)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${who} needs ${target}, which was not found (scripts/setup installs it)")
  endif()
endfunction()
