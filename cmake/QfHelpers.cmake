# qf_library(NAME n SRCS ... [DEPS ...]): static library qf_<n>, include paths rooted at the
# repository. DEPS are linked PUBLIC so the layering shows in the link line. Without SRCS the
# library is header-only (an INTERFACE target that passes its DEPS on).
function(qf_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT A_SRCS)
    add_library(qf_${A_NAME} INTERFACE)
    target_include_directories(qf_${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(qf_${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(qf_${A_NAME} STATIC ${A_SRCS})
  target_include_directories(qf_${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(qf_${A_NAME} PUBLIC ${A_DEPS})
  qf_link_check(${A_NAME})
endfunction()

# The link check of library qf_<n>: a program that links every object of the library and only
# what the library declares in its DEPS, so that a call into a layer the library does not link
# (a higher one, by the layering) fails the build. Built with `all`; never run.
function(qf_link_check name)
  set(stub ${PROJECT_BINARY_DIR}/gen/qf_link_check_main.cc)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Link check: every object of one library, resolved by its DEPS.\nint main() { return 0; }\n")
  endif()
  add_executable(qf_${name}_link_check ${stub})
  target_link_libraries(qf_${name}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qf_${name}>")
endfunction()

# qf_test(NAME n SRCS ... [DEPS ...]): one GoogleTest binary qf_<n>_test, discovered by CTest.
function(qf_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(qf_${A_NAME}_test ${A_SRCS})
  target_link_libraries(qf_${A_NAME}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(qf_${A_NAME}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_NAME};${A_LABELS}" ENVIRONMENT "QF_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qf_generated(target ...): targets that write headers under <build>/gen; the target qf_generated
# runs them all without compiling anything (tools/tidy.sh needs the headers, not the objects).
function(qf_generated)
  set_property(GLOBAL APPEND PROPERTY QF_GENERATED_TARGETS ${ARGN})
endfunction()

# qf_embed(NAME n DIR d FILES ...): library qf_embedded_<n> exposing the files (paths relative to
# DIR) as a read-only tree: `const quillfern::embed::FS& quillfern::embedded::<n>()`, declared
# in the generated header "embedded/<n>.h". The bytes are pulled in by the assembler (.incbin),
# so large files cost nothing at configure time.
function(qf_embed)
  cmake_parse_arguments(A "" "NAME;DIR" "FILES" ${ARGN})
  set(out_cc ${PROJECT_BINARY_DIR}/gen/embedded/${A_NAME}.cc)
  set(out_h ${PROJECT_BINARY_DIR}/gen/embedded/${A_NAME}.h)
  set(abs_files)
  foreach(f ${A_FILES})
    list(APPEND abs_files ${A_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${A_NAME} -DDIR=${A_DIR} "-DFILES=${files_arg}"
            -DOUT_CC=${out_cc} -DOUT_H=${out_h} -P ${PROJECT_SOURCE_DIR}/cmake/QfEmbedGen.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/QfEmbedGen.cmake
    COMMENT "embedding ${A_NAME}" VERBATIM)
  add_custom_target(qf_embedded_${A_NAME}_gen DEPENDS ${out_cc} ${out_h})
  qf_generated(qf_embedded_${A_NAME}_gen)
  add_library(qf_embedded_${A_NAME} STATIC ${out_cc})
  add_dependencies(qf_embedded_${A_NAME} qf_embedded_${A_NAME}_gen)
  set_source_files_properties(${out_cc} PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_include_directories(qf_embedded_${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(qf_embedded_${A_NAME} PUBLIC qf_embed)
endfunction()

# qf_bench(NAME n SRCS ... [DEPS ...]): benchmark program <n>_bench in <build>/bench/, run by
# `make bench` (bench/run.sh).
function(qf_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME}_bench ${A_SRCS})
  target_link_libraries(${A_NAME}_bench PRIVATE ${A_DEPS})
  set_target_properties(${A_NAME}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
