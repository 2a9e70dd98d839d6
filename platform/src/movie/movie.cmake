# Movie files: atoms, sample tables, chained data references, the recorder and its
# journal, and the repair of recordings cut off.
target_sources(capvox_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/atoms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aliases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/movie_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/movie_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/join.cpp
  ${CMAKE_CURRENT_LIST_DIR}/salvage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avc_salvage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp
)
