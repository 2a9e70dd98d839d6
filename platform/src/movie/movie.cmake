# Movie files: atoms, sample tables, chained data references, the recorder and its
# journal, and the repair of recordings cut off.
target_sources(capvox_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
)
