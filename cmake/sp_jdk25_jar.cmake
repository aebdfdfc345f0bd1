# sp_add_jdk25_jar(TARGET OUTPUT_NAME name OUTPUT_DIR dir SOURCES files... [CLASSPATH jars...] [DEPENDS targets...])
#
# A jar compiled by JDK 25's javac (SP_JDK25_HOME), for test programs that use what JDK 17 lacks
# (virtual threads). The other Java programs keep --release 17 through UseJava. Sets the target's
# JAR_FILE property as add_jar does. Does nothing when SP_JDK25_HOME has no javac.
function(sp_add_jdk25_jar target)
  cmake_parse_arguments(A "" "OUTPUT_NAME;OUTPUT_DIR" "SOURCES;CLASSPATH;DEPENDS" ${ARGN})
  if(NOT SP_JDK25_HOME OR NOT EXISTS "${SP_JDK25_HOME}/bin/javac")
    return()
  endif()
  set(_jar ${A_OUTPUT_DIR}/${A_OUTPUT_NAME}.jar)
  set(_classes ${CMAKE_CURRENT_BINARY_DIR}/${target}.classes)
  set(_sources "")
  foreach(_s IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE "${_s}")
      set(_s ${CMAKE_CURRENT_SOURCE_DIR}/${_s})
    endif()
    list(APPEND _sources ${_s})
  endforeach()
  string(REPLACE ";" ":" _cp "${A_CLASSPATH}")
  set(_cp_args "")
  if(_cp)
    set(_cp_args -cp ${_cp})
  endif()
  add_custom_command(OUTPUT ${_jar}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_classes}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_classes}
    COMMAND ${SP_JDK25_HOME}/bin/javac --release 25 -Xlint:all -Werror -d ${_classes} ${_cp_args} ${_sources}
    COMMAND ${SP_JDK25_HOME}/bin/jar cf ${_jar} -C ${_classes} .
    DEPENDS ${_sources} ${A_CLASSPATH} ${A_DEPENDS}
    COMMENT "javac (JDK 25) ${A_OUTPUT_NAME}.jar"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_jar})
  if(A_DEPENDS)
    add_dependencies(${target} ${A_DEPENDS})
  endif()
  set_target_properties(${target} PROPERTIES JAR_FILE ${_jar})
endfunction()
