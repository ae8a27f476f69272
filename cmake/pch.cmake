# One precompiled header for the whole tree: Asio (with SSL and the coroutine operators),
# Beast, JSON and URL are parsed once instead of in every source that includes them, a few
# seconds of CPU saved in each (bench/compile_cpu.sh measures it; the template work they
# instantiate stays with each source). A source that uses none of them pays a little system
# time for mapping the header, so the generated UI source skips it. The core area
# makes it; every other library, executable and test reuses that one file, which GCC accepts
# only when the compile flags match: all of them take core's definitions through linking it,
# and -Winvalid-pch (added by CMake) with -Werror turns a mismatch into a build error rather
# than a silent fallback to parsing the headers. ccache caches both the header and its users
# given the pch_defines,time_macros sloppiness set with the launcher.
option(ZORVANE_PCH "Precompile the heavy Boost headers once and reuse them in every target" ON)

set(ZORVANE_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <boost/beast/websocket.hpp>
  <boost/json.hpp>
  <boost/url.hpp>)

set(ZORVANE_PCH_PRODUCER zorvane_core)

# Gives `target` the shared precompiled header (a no-op with ZORVANE_PCH off). The producer
# must be defined first; the target must link it, directly or not, so the flags agree.
function(zorvane_use_pch target)
  if(NOT ZORVANE_PCH)
    return()
  endif()
  if(target STREQUAL ZORVANE_PCH_PRODUCER)
    target_precompile_headers(${target} PRIVATE ${ZORVANE_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${ZORVANE_PCH_PRODUCER})
  endif()
endfunction()
