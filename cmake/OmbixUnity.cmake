# Test files joined a few to a compiler run (a unity build): what every
# test file shares (GoogleTest, the standard library, the engine's headers
# and the template code they instantiate) is then parsed and compiled once
# per batch instead of once per file, about half of the tests' compile time.
# The joined file includes each test file by its path under the tree:
# CMake's own unity files name absolute paths, which differ between clones
# and would defeat the compiler cache.
set(OMBIX_UNITY_BATCH 6 CACHE STRING "Test files per compiler run (0: each file alone)")

# Sets out to the sources that build the program name from the given files.
function(ombix_unity_sources out name)
  set(files ${ARGN})
  list(LENGTH files count)
  if(OMBIX_UNITY_BATCH LESS 2 OR count LESS 2)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  # Batches of even size: 13 files at 6 make 5, 4 and 4, not 6, 6 and 1.
  math(EXPR batches "(${count} + ${OMBIX_UNITY_BATCH} - 1) / ${OMBIX_UNITY_BATCH}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set(sources "")
  set(index 0)
  while(files)
    set(text "// Generated: test files of ${name} compiled as one unit.\n")
    foreach(i RANGE 1 ${size})
      if(NOT files)
        break()
      endif()
      list(POP_FRONT files src)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(unit ${CMAKE_BINARY_DIR}/unity/${name}_${index}.cpp)
    # Rewritten only when it changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND sources ${unit})
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
