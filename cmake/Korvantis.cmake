# Helpers shared by the folders of the core.

# Every .cpp of a core folder goes into an OBJECT library korv_<folder>; every
# tests/*_test.cpp becomes a test program linked against korv_core.
function(korv_add_core_folder folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(korv_${folder} OBJECT ${sources})
  target_include_directories(korv_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(korv_${folder} PRIVATE KORV_FOLDER_${folder})
  set_property(GLOBAL APPEND PROPERTY KORV_CORE_OBJECT_LIBS korv_${folder})
  set_property(GLOBAL APPEND PROPERTY KORV_TEST_FOLDERS ${folder})
endfunction()

function(korv_link_core)
  get_property(libs GLOBAL PROPERTY KORV_CORE_OBJECT_LIBS)
  set(objects)
  foreach(lib ${libs})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(korv_core STATIC ${objects})
  target_include_directories(korv_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/standins/include)
  target_link_libraries(korv_core PUBLIC JPEG::JPEG ${LAPACK_LIBRARIES} Threads::Threads ${CMAKE_DL_LIBS})
  foreach(lib ${libs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/standins/include)
  endforeach()

  if(KORV_TESTS)
    get_property(folders GLOBAL PROPERTY KORV_TEST_FOLDERS)
    foreach(folder ${folders})
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*_test.cpp)
      foreach(test_source ${tests})
        korv_add_test(${test_source} korv_core)
      endforeach()
    endforeach()
  endif()
endfunction()

# One test program per test file. Tests find the program folder, the sample
# photos and the source tree through these definitions.
function(korv_add_test test_source)
  get_filename_component(name ${test_source} NAME_WE)
  add_executable(${name} ${test_source})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KORV_BIN_DIR="${KORV_BIN_DIR}/"
    KORV_SHARED_DATA_DIR="${KORV_SHARED_DATA_DIR}/"
    KORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}/")
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH ${KORV_BIN_DIR})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 600)
endfunction()
