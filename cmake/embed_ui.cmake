# ui/ is compiled into the web area: a generated source holds every file's bytes, and any
# change under ui/ (a file added, removed or edited) regenerates it.
file(GLOB_RECURSE ZORVANE_UI_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(ZORVANE_UI_SOURCE ${PROJECT_BINARY_DIR}/generated/build_dir_files.cpp)
add_custom_command(
  OUTPUT ${ZORVANE_UI_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/ui -DOUTPUT=${ZORVANE_UI_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
  DEPENDS ${ZORVANE_UI_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
  COMMENT "Embedding ui/"
  VERBATIM)
target_sources(zorvane_web PRIVATE ${ZORVANE_UI_SOURCE})
