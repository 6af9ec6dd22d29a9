# The documentation shipped in the program folder: the help pages under
# doc/ (HTML made from README.md and the folders' READMEs) and the sample
# ui.ini. Both are made from the sources at build time, so they cannot drift.

file(GLOB korv_readmes RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/*/README.md ${CMAKE_SOURCE_DIR}/*/*/README.md)
list(FILTER korv_readmes EXCLUDE REGEX "^(build|\\.)")
list(SORT korv_readmes)
# cmark-gfm renders the READMEs' tables; plain cmark leaves them as text.
find_program(KORV_MARKDOWN NAMES cmark-gfm cmark)
if(NOT KORV_MARKDOWN)
  message(STATUS "cmark-gfm not found: the help pages show the README text as it is")
  set(KORV_MARKDOWN "")
endif()

set(korv_doc_dir ${KORV_BIN_DIR}/doc)
set(korv_doc_outputs ${korv_doc_dir}/index.html ${korv_doc_dir}/questions.html)
set(korv_doc_sources)
foreach(readme ${korv_readmes})
  get_filename_component(folder ${readme} DIRECTORY)
  if(folder STREQUAL "")
    set(page README)
  else()
    string(REPLACE "/" "-" page ${folder})
  endif()
  list(APPEND korv_doc_outputs ${korv_doc_dir}/${page}.html)
  list(APPEND korv_doc_sources ${CMAKE_SOURCE_DIR}/${readme})
endforeach()
string(REPLACE ";" "|" korv_readme_arg "${korv_readmes}")
add_custom_command(OUTPUT ${korv_doc_outputs}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT_DIR=${korv_doc_dir}
          -DCMARK=${KORV_MARKDOWN} -DPAGES=${korv_readme_arg} -P ${CMAKE_SOURCE_DIR}/cmake/make-doc.cmake
  DEPENDS ${korv_doc_sources} ${CMAKE_SOURCE_DIR}/cmake/make-doc.cmake
  VERBATIM)
add_custom_target(korv_doc ALL DEPENDS ${korv_doc_outputs})

# The page maker on a small page of headings ('&', '<', '"', ';', a repeat,
# code): each comes out whole with its id.
if(KORV_TESTS AND KORV_MARKDOWN)
  add_test(NAME MakeDoc.HeadingsStayWholeWithTheirIds
    COMMAND ${CMAKE_COMMAND} -DCMARK=${KORV_MARKDOWN} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/cmake/tests
            -DOUT_DIR=${CMAKE_BINARY_DIR}/tests/make-doc-headings -P ${CMAKE_SOURCE_DIR}/cmake/tests/make-doc-headings.cmake)
endif()

# The sample ui.ini, written by a small program from the command table.
add_executable(make-ui-sample ${CMAKE_SOURCE_DIR}/gui/make-ui-sample.cpp)
target_link_libraries(make-ui-sample PRIVATE korv_gui_logic)
# A build tool, not part of the program folder.
set_target_properties(make-ui-sample PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
add_custom_command(OUTPUT ${KORV_BIN_DIR}/ui.ini.sample
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:make-ui-sample> ${KORV_BIN_DIR}/ui.ini.sample
  DEPENDS make-ui-sample
  VERBATIM)
add_custom_target(korv_ui_sample ALL DEPENDS ${KORV_BIN_DIR}/ui.ini.sample)

# Writes the README's key and console tables from the program's own; run by
# hand (the build never changes the sources), checked by ReadmeTables_test.
add_executable(make-readme-tables ${CMAKE_SOURCE_DIR}/gui/make-readme-tables.cpp)
target_link_libraries(make-readme-tables PRIVATE korv_gui_logic)
set_target_properties(make-readme-tables PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
