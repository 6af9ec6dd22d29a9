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

# The main of every test program: a private home and settings folders.
function(korv_add_test_main)
  add_library(korv_test_main STATIC ${CMAKE_SOURCE_DIR}/foundation/tests/support/TestMain.cpp)
  target_link_libraries(korv_test_main PUBLIC GTest::gtest)
endfunction()

# One test program per test file. Tests find the program folder, the sample
# photos and the source tree through these definitions.
function(korv_add_test test_source)
  get_filename_component(name ${test_source} NAME_WE)
  add_executable(${name} ${test_source})
  target_link_libraries(${name} PRIVATE ${ARGN} korv_test_main GTest::gmock)
  # Test bodies are mostly assertion macros: optimising them costs far more
  # compile time than it saves at run time; the code under test keeps its flags.
  target_compile_options(${name} PRIVATE -O0 -g1)
  target_compile_definitions(${name} PRIVATE
    KORV_BIN_DIR="${KORV_BIN_DIR}/"
    KORV_SHARED_DATA_DIR="${KORV_SHARED_DATA_DIR}/"
    KORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}/")
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH ${KORV_BIN_DIR})
  # Programs named in KORV_SLOW_TESTS take more than 20 s: label "slow";
  # those in KORV_GUI_TESTS need an X display with GLX: label "gui".
  set(labels)
  if(name IN_LIST KORV_SLOW_TESTS)
    set(labels LABELS slow)
  elseif(name IN_LIST KORV_GUI_TESTS)
    set(labels LABELS gui)
  endif()
  # KORV_TEST_PROCESSORS, when set: the cores each test of the program keeps
  # busy, so that a parallel run starts no more than the machine can draw.
  set(processors)
  if(KORV_TEST_PROCESSORS)
    set(processors PROCESSORS ${KORV_TEST_PROCESSORS})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitized program's tests on a busy machine takes longer
    # than the 5 s default, and ctest then runs nothing.
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ${labels} ${processors})
endfunction()

# Deliverable relocatable objects: the object files of one named source unit
# (which may be split over several files) joined with `ld -r` into
# objects/<name>.o. A unit with no files yet gives no object.
function(korv_add_relocatable name regex)
  set(objects)
  get_property(libs GLOBAL PROPERTY KORV_CORE_OBJECT_LIBS)
  foreach(lib ${libs} ${ARGN})
    list(APPEND objects "$<FILTER:$<TARGET_OBJECTS:${lib}>,INCLUDE,${regex}>")
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/objects/${name}.o)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/objects
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/link-relocatable.sh ${output} "${objects}"
    DEPENDS ${libs} ${ARGN}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(relocatable_${name} ALL DEPENDS ${output})
endfunction()

function(korv_add_core_relocatables)
  korv_add_relocatable(NViewMatcher "/(NViewMatcher|NViewMatchParam)[^/]*\\.cpp\\.o$")
  korv_add_relocatable(TwoViewMatcher "/TwoViewMatcher[^/]*\\.cpp\\.o$")
  korv_add_relocatable(MatchThread "/(MatchThread|SaverThread|PhotoThread)[^/]*\\.cpp\\.o$")
  # The feature glyphs and camera frames are drawn by the views (views/math).
  korv_add_relocatable(FeaturePoints "/(FeaturePoints|FeatureFiles)[^/]*\\.cpp\\.o$" korv_views_math_objects)
  korv_add_relocatable(PhotoINFO "/PhotoINFO[^/]*\\.cpp\\.o$" korv_views_math_objects)
  korv_add_relocatable(VisionUtil "/VisionUtil[^/]*\\.cpp\\.o$")
  korv_add_relocatable(SimpleFit "/SimpleFit[^/]*\\.cpp\\.o$")
  foreach(unit fivesolver exif PMatrix BitmapRGBI GlobalTasks)
    korv_add_relocatable(${unit} "/${unit}\\.cpp\\.o$")
  endforeach()
endfunction()
