# Core of the platform library: handles, QuickDraw worlds, folders, file specs,
# Core Foundation, Core Graphics, clock and movie start-up.
target_sources(capvox_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quickdraw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mac_roman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/corefoundation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coregraphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/movies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/userdata.cpp
)
