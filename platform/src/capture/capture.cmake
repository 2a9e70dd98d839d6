# Capture: components, sequence grabber, devices, video digitizers, codecs and
# decompression sequences.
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
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_strips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/synthetic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/movie_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/v4l2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/alsa.cpp
)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(capvox_platform PRIVATE PkgConfig::ALSA)
