# qv_library(<folder> DEPS ...): the library qv_<folder> from every source in src/<folder>.
# New files are picked up at the next build (CONFIGURE_DEPENDS), so nobody edits this
# list when a module is added.
function(qv_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.h")
  if(sources)
    add_library(qv_${folder} STATIC ${sources} ${headers})
    target_include_directories(qv_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qv_${folder} PUBLIC ${ARG_DEPS})
  else()
    add_library(qv_${folder} INTERFACE)
    target_include_directories(qv_${folder} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qv_${folder} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
