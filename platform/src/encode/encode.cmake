# Encoders of recordings: H.264 (libx264), beside the grabber on a thread of its own.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_sources(capvox_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/h264.cpp)
target_link_libraries(capvox_platform PRIVATE PkgConfig::X264)

# AAC-LC (libavcodec's own encoder).
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_sources(capvox_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/aac.cpp)
target_link_libraries(capvox_platform PRIVATE PkgConfig::AVCODEC)
