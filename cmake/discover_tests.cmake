# gtest_discover_tests with labels and properties that arrive whole.
#
#   zorvane_discover_tests(<target> <name> [LABELS l...] [PROPERTIES p v...] <discovery args>...)
#
# gtest_discover_tests hands its PROPERTIES to the discovery script as one flat list, so a
# list value splits there: LABELS "area;docker" sets the label "area" and turns "docker" into
# a property name, which shifts every property after it (TIMEOUT, COST and ENVIRONMENT went
# missing that way). Here the discovery only lists the tests (TEST_LIST), and a file that
# ctest reads after the discovery sets the labels and properties on each test of the list.
# <name> tells the calls on one target apart; PROPERTIES values are single values.
include(GoogleTest)

function(zorvane_discover_tests target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LABELS;PROPERTIES")
  set(_list zorvane_discovered_${name})
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_LIST ${_list})
  set(_properties "")
  if(arg_LABELS)
    string(APPEND _properties " LABELS [==[${arg_LABELS}]==]")
  endif()
  list(LENGTH arg_PROPERTIES _count)
  math(EXPR _odd "${_count} % 2")
  if(_odd)
    message(FATAL_ERROR "zorvane_discover_tests(${name}): PROPERTIES need a value each")
  endif()
  while(arg_PROPERTIES)
    list(POP_FRONT arg_PROPERTIES _key _value)
    string(APPEND _properties " ${_key} [==[${_value}]==]")
  endwhile()
  if(NOT _properties)
    return()
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${_file}
    "foreach(t IN LISTS ${_list})\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES${_properties})\n"
    "endforeach()\n")
  # Appended after the discovery's own include file, so it runs once the list is known.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()
