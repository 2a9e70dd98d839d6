# Capture: components, sequence grabber, devices, video digitizers, codecs and
# decompression sequences; the frame formats (format/) that the grabber and the
# back-ends both use.
target_sources(capvox_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/components.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grabber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crop_scale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pass_through.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw_gworld.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digitizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codecs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decompress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_encoded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_markers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/scale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_strips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_flat_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_scale_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_colour.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format/jpeg_internals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/synthetic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/counters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/movie_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/avc_clip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/pcm.cpp
)

# Back-ends of real devices, each on where its system interface is found. Without them
# the platform still has its synthetic devices and movie cameras.
include(CheckIncludeFileCXX)
check_include_file_cxx(linux/videodev2.h CAPVOX_HAVE_VIDEODEV2)
option(CAPVOX_V4L2 "Build the V4L2 camera back-end" ${CAPVOX_HAVE_VIDEODEV2})
if(CAPVOX_V4L2)
  if(NOT CAPVOX_HAVE_VIDEODEV2)
    message(FATAL_ERROR "CAPVOX_V4L2 is on, but linux/videodev2.h is not found (Debian: linux-libc-dev)")
  endif()
  # The decisions, the frame times, the ioctl layer, the control map, the camera and
  # the scan that finds the cameras and registers the back-end.
  target_sources(capvox_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2_timing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2_ioctl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2_controls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2_scan.cpp
  )
endif()

pkg_check_modules(ALSA IMPORTED_TARGET alsa)
option(CAPVOX_ALSA "Build the ALSA sound back-end" ${ALSA_FOUND})
if(CAPVOX_ALSA)
  if(NOT ALSA_FOUND)
    message(FATAL_ERROR "CAPVOX_ALSA is on, but ALSA is not found (Debian: libasound2-dev)")
  endif()
  target_sources(capvox_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/devices/alsa.cpp)
  target_link_libraries(capvox_platform PRIVATE PkgConfig::ALSA)
endif()
