# Encoders of recordings that run beside the grabber: H.264 (libx264).
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_sources(capvox_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/h264.cpp)
target_link_libraries(capvox_platform PRIVATE PkgConfig::X264)
