# tarvik_library(<target> [PUBLIC deps...]): a static library of every .cpp in
# the calling directory; an area with no sources yet is an interface library,
# so the tree configures while an area is being written.
function(tarvik_library target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} ${ARGN})
    tarvik_pch(${target} library)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    string(REPLACE "PUBLIC" "INTERFACE" iface_deps "${ARGN}")
    target_link_libraries(${target} ${iface_deps})
  endif()
endfunction()
