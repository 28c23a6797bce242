# What `cmake --install` lays out for the master board's file system.  Every
# rule names its target only when that deliverable exists in this tree, so
# the layout grows with the programs.  Tests, simulators, benchmarks and fuzz
# targets are never installed.
include(GNUInstallDirs)

set(ATTN_SOVERSION 3)
set(ATTN_LIBVERSION 3.2.0)

# The platform layers are shared objects the programs need at run time; their
# plain names (liblogging, libtools, ...) would clash in /usr/local/lib.
get_target_property(attn_platform_libs platform INTERFACE_LINK_LIBRARIES)
foreach(lib ${attn_platform_libs})
  if(NOT TARGET ${lib})
    continue()
  endif()
  get_target_property(kind ${lib} TYPE)
  if(kind STREQUAL "SHARED_LIBRARY")
    set_target_properties(${lib} PROPERTIES OUTPUT_NAME attn-${lib} VERSION ${ATTN_LIBVERSION}
                                            SOVERSION ${ATTN_SOVERSION})
    list(APPEND attn_install_libs ${lib})
  endif()
endforeach()

# The deliverable libraries with their public headers and pkg-config names.
set(attn_deliverables
    "vindle|libvindle|libvindle/libvindle.h|sqlite3|Locked SQLite access with busy retries"
    "brasko|libbrasko|libbrasko/libbrasko.h||TCP connection table"
    "plosk|libplosk|libplosk/libplosk.h||GPIO pins through sysfs"
    "quelt|libquelt|libquelt/libquelt.h,libquelt/vcusb.h,libquelt/lumidigm.h,libquelt/gtm5.h||Reader units behind one front interface"
    "tarrow|libtarrow|libtarrow/libtarrow.h,libtarrow/libtarrow_types.h,libtarrow/cacheholiday.h,libtarrow/cacheleavetype.h,libtarrow/cacheleave.h,libtarrow/cacheemp.h,libtarrow/clockings.h|sqlite3|Attendance rules (the host supplies database, logging and watchdog)"
    "melk|libmelk|libmelk/libmelk.h||Text to daughterboard displays")

foreach(entry ${attn_deliverables})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 target)
  list(GET fields 1 pcname)
  list(GET fields 2 headers)
  list(GET fields 3 requires)
  list(GET fields 4 description)
  if(NOT TARGET ${target})
    continue()
  endif()
  set_target_properties(${target} PROPERTIES VERSION ${ATTN_LIBVERSION} SOVERSION ${ATTN_SOVERSION})
  list(APPEND attn_install_libs ${target})
  string(REPLACE "," ";" headers "${headers}")
  foreach(h ${headers})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${h})
      install(FILES ${CMAKE_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
  endforeach()
  get_target_property(outname ${target} OUTPUT_NAME)
  if(NOT outname)
    set(outname ${target})
  endif()
  set(pc "prefix=\${pcfiledir}/../..\n")
  string(APPEND pc "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n")
  string(APPEND pc "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n")
  string(APPEND pc "Name: ${pcname}\nDescription: ${description}\nVersion: ${ATTN_LIBVERSION}\n")
  if(requires)
    string(APPEND pc "Requires: ${requires}\n")
  endif()
  string(APPEND pc "Libs: -L\${libdir} -l${outname}\nCflags: -I\${includedir}\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pkgconfig/${pcname}.pc CONTENT "${pc}")
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pcname}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(TARGETS ${attn_install_libs} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

foreach(prog clock stavlo tulvar trovik dremlo nelvo moskel wendrik)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The terminal reads its word files from /usr/local/bin.
file(GLOB attn_word_files ${CMAKE_SOURCE_DIR}/lang/*.lang)
install(FILES ${attn_word_files} DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/attn)
